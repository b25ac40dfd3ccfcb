#!/usr/bin/env python3
"""Puts the benchmarks' result files into docs/performance.md.

Each benchmark writes one JSON file: its name, the machine, the date, the
parameters of the run, rows (figure, value, target, met) and notes. The
part of the document between the two markers is rewritten: one table per
benchmark that ran this time; a benchmark that did not run keeps the
section it had. Everything outside the markers is left alone.
"""
import argparse
import glob
import json
import os
import re
import sys

BEGIN = "<!-- bench:begin -->"
END = "<!-- bench:end -->"
ORDER = ["latency", "dispatch", "cpu", "reverify", "soak", "watchdog", "startup", "fleet"]
TITLES = {
    "latency": "Command latency against the bare broker hop",
    "dispatch": "The daemon's own share of a command (in-process)",
    "cpu": "Processor use and log volume",
    "reverify": "The 60 s rule and the tank's standstill window on the real clock",
    "soak": "Memory and heartbeat period (soak run)",
    "watchdog": "Watchdog timing with every core loaded",
    "startup": "Start-up cost",
    "fleet": "A fleet on one machine",
    "tank_idle_cpu": "The tank's shot task between shots (in-process)",
}


def cell(text):
    return str(text).replace("|", "\\|").replace("\n", " ")


def section(result):
    name = result["benchmark"]
    lines = ["### " + TITLES.get(name, name), ""]
    lines.append("<!-- bench:section %s -->" % name)
    meta = "Run: %s, %s" % (result.get("date", "?"), result.get("parameters", ""))
    lines += [meta.rstrip(", "), ""]
    lines += ["| Figure | Measured | Target | Met |", "|---|---|---|---|"]
    for r in result["rows"]:
        met = r.get("met")
        mark = "yes" if met is True else ("**no**" if met is False else "")
        lines.append("| %s | %s | %s | %s |" % (cell(r["figure"]), cell(r["value"]), cell(r["target"]), mark))
    if result.get("notes"):
        lines.append("")
        for n in result["notes"]:
            lines.append("- " + cell(n))
    lines.append("")
    return name, "\n".join(lines)


def old_sections(block):
    """Sections of the previous block, by benchmark name."""
    found = {}
    parts = re.split(r"(?m)^(?=### )", block)
    for p in parts:
        m = re.search(r"<!-- bench:section (\S+) -->", p)
        if m:
            found[m.group(1)] = p.rstrip("\n") + "\n"
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", required=True)
    ap.add_argument("--doc", required=True)
    ap.add_argument("--mode", default="")
    ap.add_argument("--load", default="", help="the machine's load average during the run")
    args = ap.parse_args()

    results = {}
    machine = date = None
    dates = []
    for path in sorted(glob.glob(os.path.join(args.results, "*.json"))):
        with open(path, encoding="utf-8") as f:
            r = json.load(f)
        results[r["benchmark"]] = r
        machine = machine or r.get("machine")
        if r.get("date"):
            dates.append(r["date"])
    dates.sort()
    date = dates[-1] if dates else None
    # Programs that print "name value unit" lines instead.
    for path in sorted(glob.glob(os.path.join(args.results, "*.txt"))):
        name = os.path.splitext(os.path.basename(path))[0]
        rows = []
        with open(path, encoding="utf-8") as f:
            for line in f:
                parts = line.split(None, 1)
                if len(parts) == 2:
                    rows.append({"figure": parts[0], "value": parts[1].strip(), "target": "", "met": None})
        if rows:
            results[name] = {"benchmark": name, "date": date or "", "parameters": "its own defaults",
                             "rows": rows, "notes": []}
    if not results:
        print("report: no results in %s" % args.results, file=sys.stderr)
        return 1

    with open(args.doc, encoding="utf-8") as f:
        doc = f.read()
    if BEGIN not in doc or END not in doc:
        doc = doc.rstrip("\n") + "\n\n" + BEGIN + "\n" + END + "\n"
    head, rest = doc.split(BEGIN, 1)
    block, tail = rest.split(END, 1)
    previous = old_sections(block)

    # Sections kept from an earlier run keep their dates in the span.
    for name, text in previous.items():
        if name not in results:
            m = re.search(r"Run: (\d{4}-\d\d-\d\d \d\d:\d\d UTC)", text)
            if m:
                dates.append(m.group(1))
    dates.sort()
    if dates:
        date = dates[-1]
    sections = dict(previous)
    for name, r in results.items():
        sections[name] = section(r)[1]
    names = [n for n in ORDER if n in sections] + sorted(n for n in sections if n not in ORDER)

    span = date if not dates or dates[0] == dates[-1] else "%s to %s" % (dates[0], dates[-1])
    out = [BEGIN, "", "Machine: %s  " % machine, "Date: %s  " % span]
    if args.mode:
        out.append("Run: %s  " % args.mode if args.load else "Run: %s" % args.mode)
    if args.load:
        out.append("Load: %s" % args.load)
    out.append("")
    for n in names:
        out.append(sections[n].rstrip("\n"))
        out.append("")
    out.append(END)
    with open(args.doc, "w", encoding="utf-8") as f:
        f.write(head + "\n".join(out) + tail)
    return 0


if __name__ == "__main__":
    sys.exit(main())
