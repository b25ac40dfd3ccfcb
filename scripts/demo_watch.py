#!/usr/bin/python3
"""Live view of a demo run: the outputs of the simulated board (throttle,
steering, pins, alarm outputs) as the daemon writes them, the last heartbeat,
what carctl watch and carctl verifier print, and the daemon's notices.

  demo_watch.py --root ROOT --model MODEL --device ID [--events FILE ...]
                [--footer FILE]

It follows ROOT/trace.jsonl (one line per GPIO call), ROOT/log/log.log and
the --events files. On a terminal it redraws one screen; otherwise it prints
each change as a line.
"""
import argparse
import json
import math
import os
import re
import shutil
import signal
import sys
import time

# What the outputs mean on each model: hardware PWM channels by pin, with
# servo channels shown in degrees as well (servo: the channel's range and
# the degrees per millisecond of pulse above 0.5 ms, in a 20 ms period);
# a few named digital outputs.
CAR_SERVO = (1000, 90.0)
HEAD_SERVO = (1024, 135.0)
MODELS = {
    "0101": ("car", {21: ("throttle", None), 2: ("steering", CAR_SERVO)}, {}),
    "0102": ("car", {21: ("speed", None)}, {26: "direction"}),
    "0103": ("car", {2: ("throttle", None), 21: ("steering", CAR_SERVO)}, {}),
    "0201": ("tank", {}, {}),
    "0202": ("tank", {2: ("throttle", None), 21: ("steering", CAR_SERVO)}, {}),
    "0301": ("boat", {21: ("motor 1", None), 2: ("motor 2", None)},
             {5: "m1 ahead", 7: "m1 astern", 24: "m2 ahead", 26: "m2 astern"}),
    "0401": ("pan-tilt head", {21: ("tilt", HEAD_SERVO), 2: ("pan", HEAD_SERVO)}, {}),
}
SOFT_NAMES = {"0202": {27: "shot"}, "0401": {27: "channel 27"}}
ALARM = [(16, "warning"), (20, "change battery"), (22, "buzzer")]
I2C_PINS = (0, 1)
HIGHLIGHT_S = 1.0
LOG_ENTRY = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")
STALE_WINDOW_S = 4
SHOWN_LEVELS = ("[NOTICE]", "[WARN]", "[ERROR]", "[FATAL]")


class Follower:
    """Reads the complete lines appended to a file since the last call."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.rest = b""

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return []
        self.offset += len(data)
        data = self.rest + data
        cut = data.rfind(b"\n") + 1
        self.rest = data[cut:]
        return data[:cut].decode("utf-8", "replace").splitlines()


class Board:
    def __init__(self):
        self.mode = {}
        self.level = {}
        self.pwm = {}
        self.pwm_rest = {}
        self.soft = {}
        self.changed = {}  # (kind, pin) -> time of the last change

    def apply(self, e):
        op, pin, value = e.get("op"), e.get("pin"), e.get("value")
        if pin in I2C_PINS:
            return None
        now = time.time()
        table = {"digitalWrite": self.level, "pwmWrite": self.pwm,
                 "softPwmWrite": self.soft, "softPwmCreate": self.soft}.get(op)
        if op == "pinMode":
            self.mode[pin] = value
            return None
        if table is None:
            return None
        if op == "pwmWrite" and pin not in self.pwm_rest:
            self.pwm_rest[pin] = value
        if table.get(pin) == value:
            return None
        table[pin] = value
        self.changed[(op, pin)] = now
        return "%-12s pin %2d -> %d" % (op, pin, value)

    def recent(self, op, pin):
        return time.time() - self.changed.get((op, pin), 0) < HIGHLIGHT_S


def line_time(line):
    """Seconds of the day of a 'HH:MM:SS.mmm ...' line, or None."""
    try:
        h, m, s = line[:12].split(":")
        return int(h) * 3600 + int(m) * 60 + float(s)
    except ValueError:
        return None


def age_text(line):
    t = line_time(line)
    if t is None:
        return ""
    lt = time.localtime()
    now = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec + (time.time() % 1)
    return "(%.0f s ago)" % max(0.0, (now - t) % 86400)


class View:
    def __init__(self, args):
        self.args = args
        self.model = args.model
        self.kind, self.channels, self.named = MODELS.get(args.model, ("device", {}, {}))
        self.board = Board()
        self.trace = Follower(os.path.join(args.root, "trace.jsonl"))
        self.log = Follower(os.path.join(args.root, "log", "log.log"))
        self.events = [Follower(p) for p in args.events]
        self.heartbeat = ""
        self.started = None  # wall-clock second of the daemon's "start-up done"
        self.angle = ""
        self.recent_events = []
        self.notices = []
        self.footer = []
        if args.footer:
            try:
                with open(args.footer) as f:
                    self.footer = f.read().rstrip("\n").splitlines()
            except OSError:
                pass
        self.tty = sys.stdout.isatty()

    def poll(self):
        printed = []
        for raw in self.trace.lines():
            if '"pin":0,' in raw or '"pin":1,' in raw:
                continue  # the I2C bus lines toggle thousands of times a second
            try:
                change = self.board.apply(json.loads(raw))
            except ValueError:
                continue
            if change:
                printed.append("board | " + change)
        for line in self.log.lines():
            if "程序初始化成功" in line and LOG_ENTRY.match(line):
                try:
                    self.started = time.mktime(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S"))
                except ValueError:
                    self.started = time.time()
            # Entries of NOTICE and above; a debug entry's continuation
            # lines (the indented Wi-Fi scan) carry no time stamp.
            if not LOG_ENTRY.match(line) or not any(l in line for l in SHOWN_LEVELS):
                continue
            self.notices = (self.notices + [line])[-6:]
            printed.append("log   | " + line)
        for follower in self.events:
            for line in follower.lines():
                if " heartbeat " in line:
                    self.heartbeat = line
                elif " tank angle " in line:
                    self.angle = line
                else:
                    self.add_event(line)
                printed.append("event | " + line)
        self.recent_events = sorted(self.recent_events, key=lambda e: line_time(e[0]) or 0)[-40:]
        return printed

    def add_event(self, line):
        """A repeat of the last event (carctl drive --hold) is counted on
        its line instead of taking one of its own."""
        text = line[13:]
        if self.recent_events and self.recent_events[-1][0][13:] == text:
            self.recent_events[-1] = (line, self.recent_events[-1][1] + 1)
        else:
            self.recent_events.append((line, 1))

    def readiness(self):
        """The daemon drops what arrives in the first seconds after its
        start-up (up to 5 s): say when commands are taken."""
        if self.started is None:
            return "[starting]"
        left = self.started + STALE_WINDOW_S + 1 - time.time()
        if left > 0:
            return "[takes commands in %d s]" % math.ceil(left)
        return "[ready for commands]"

    def value(self, text, highlight):
        return "\x1b[7m%s\x1b[0m" % text if highlight and self.tty else text

    def screen(self):
        b = self.board
        width, height = shutil.get_terminal_size((100, 40))
        out = []
        out.append("\x1b[1mcarmaster demo\x1b[0m  %s %s, device %s   %s   Ctrl+C ends the demo"
                   % (self.kind, self.model, self.args.device, self.readiness()))
        out.append("")
        out.append("\x1b[1mOUTPUTS\x1b[0m (simulated board)")
        for pin, (name, servo) in self.channels.items():
            if pin not in b.pwm:
                out.append("  %-10s channel %2d   -" % (name, pin))
                continue
            v = b.pwm[pin]
            rest = b.pwm_rest.get(pin)
            extra = ""
            if servo:
                extra = "  %4.0f deg" % ((v * 20.0 / servo[0] - 0.5) * servo[1])
            state = "rest" if v == rest else "rest %d" % rest
            out.append("  %-10s channel %2d  %s%s   (%s)" % (
                name, pin, self.value("%5d" % v, b.recent("pwmWrite", pin)), extra, state))
        soft_names = SOFT_NAMES.get(self.model, {})
        if b.soft:
            cells = []
            for pin in sorted(b.soft):
                label = soft_names.get(pin, "%d" % pin)
                cells.append("%s %s" % (label, self.value("%3d%%" % b.soft[pin], b.recent("softPwmWrite", pin))))
            out.append("  %-10s %s" % ("soft PWM", "   ".join(cells)))
        alarm_pins = [p for p, _ in ALARM]
        outputs = sorted(p for p, m in b.mode.items() if m == 1 and p not in alarm_pins)
        cells = []
        for pin in outputs:
            name = self.named.get(pin, "%d" % pin)
            on = b.level.get(pin, 0) == 1
            cells.append("%s %s" % (name, self.value("ON " if on else "off", b.recent("digitalWrite", pin))))
        out.append("  %-10s %s" % ("pins", "  ".join(cells) if cells else "-"))
        cells = []
        for pin, name in ALARM:
            on = b.level.get(pin, 0) == 1
            text = "\x1b[41mON \x1b[0m" if on and self.tty else ("ON " if on else "off")
            cells.append("%s (%d) %s" % (name, pin, text))
        out.append("  %-10s %s" % ("alarm", "   ".join(cells)))
        out.append("")
        hb = self.heartbeat.split(" heartbeat ", 1)
        out.append("\x1b[1mHEARTBEAT\x1b[0m   %s %s" % (hb[1] if len(hb) > 1 else "waiting for the first one",
                                                       age_text(self.heartbeat) if len(hb) > 1 else ""))
        if self.angle:
            out.append("\x1b[1mTANK ANGLE\x1b[0m  %s" % self.angle.split(" tank angle ", 1)[1])
        out.append("")
        fixed = len(out) + 4 + len(self.notices[-4:]) + len(self.footer) + 3
        room = max(3, height - fixed)
        out.append("\x1b[1mEVENTS\x1b[0m (carctl watch --commands, carctl verifier)")
        shown = self.recent_events[-room:]
        out.extend("  " + l + ("  (x%d)" % n if n > 1 else "") for l, n in shown)
        out.extend("" for _ in range(room - len(shown)))
        out.append("")
        out.append("\x1b[1mDAEMON LOG\x1b[0m (notices and warnings)")
        out.extend("  " + l for l in self.notices[-4:])
        if self.footer:
            out.append("")
            out.extend(self.footer)
        return "\x1b[H" + "".join(fit(l, width) + "\x1b[K\n" for l in out) + "\x1b[J"

    def run(self):
        if self.tty:
            sys.stdout.write("\x1b[?25l\x1b[2J")
        try:
            while True:
                printed = self.poll()
                if self.tty:
                    sys.stdout.write(self.screen())
                else:
                    for line in printed:
                        print(line)
                sys.stdout.flush()
                time.sleep(0.1)
        finally:
            if self.tty:
                sys.stdout.write("\x1b[?25h\n")
                sys.stdout.flush()


def fit(line, width):
    """Cuts a line to the terminal width, not counting escape sequences."""
    visible, out, i = 0, [], 0
    while i < len(line):
        if line[i] == "\x1b":
            j = line.find("m", i)
            if j < 0:
                break
            out.append(line[i:j + 1])
            i = j + 1
            continue
        if visible >= width - 1:
            break
        out.append(line[i])
        visible += 1
        i += 1
    return "".join(out) + ("\x1b[0m" if "\x1b" in line else "")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", required=True)
    ap.add_argument("--model", required=True)
    ap.add_argument("--device", required=True)
    ap.add_argument("--events", action="append", default=[])
    ap.add_argument("--footer")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        View(args).run()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
