#!/usr/bin/python3
"""Follows a demo run: prints new log lines and GPIO output changes."""
import json, os, sys, time

root = sys.argv[1]
log_path = os.path.join(root, "log", "log.log")
trace_path = os.path.join(root, "trace.jsonl")
offsets = {log_path: 0, trace_path: 0}
last = {}


def new_lines(path):
    try:
        with open(path, "rb") as f:
            f.seek(offsets[path])
            data = f.read()
    except OSError:
        return []
    cut = data.rfind(b"\n") + 1
    offsets[path] += cut
    return data[:cut].decode("utf-8", "replace").splitlines()


while True:
    for line in new_lines(log_path):
        if "[DEBUG]" not in line:
            print("log   | " + line)
    for line in new_lines(trace_path):
        try:
            e = json.loads(line)
        except ValueError:
            continue
        if e["op"] not in ("digitalWrite", "pwmWrite", "softPwmWrite") or e["pin"] in (0, 1):
            continue
        key = (e["op"], e["pin"])
        if last.get(key) != e["value"]:
            last[key] = e["value"]
            print("board | %-12s pin %2d -> %d" % (e["op"], e["pin"], e["value"]))
    sys.stdout.flush()
    time.sleep(0.1)
