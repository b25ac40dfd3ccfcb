#!/usr/bin/python3
"""Live view of a demo run: the outputs of the simulated board as the daemon
sets them up and writes them, the last heartbeat, what carctl watch and
carctl verifier print, the daemon's notices, and the commands to paste.

  demo_watch.py --root ROOT --model MODEL --device ID [--events FILE ...]
                [--hints FILE]

It follows ROOT/trace.jsonl (one line per GPIO call), ROOT/log/log.log and
the --events files. On a terminal it redraws one screen that fits the
terminal's size (and follows it when it changes); otherwise it prints each
change as a line. The hints file holds the commands to paste, one a line as
"COMMAND<TAB>COMMENT" (the comment may be empty); a line without a tab is
text. The full instructions stay in ROOT/README.demo.
"""
import argparse
import json
import math
import os
import re
import shutil
import signal
import sys
import textwrap
import time

# Names of the outputs the daemon sets up, by model (gpio_common's model
# rows and the gpio_pwm_* units): the hardware PWM channels, with a servo's
# range and degrees per millisecond of pulse above 0.5 ms in a 20 ms
# period, and a few named digital outputs and soft-PWM channels. Which
# outputs a model has comes from the daemon's own set-up calls in the
# trace, not from this table.
CAR_SERVO = (1000, 90.0)
HEAD_SERVO = (1024, 135.0)
MODELS = {
    "0101": ("car", {21: ("throttle", None), 2: ("steering", CAR_SERVO)}, {}),
    "0102": ("car", {21: ("speed", None)}, {26: "direction"}),
    "0103": ("car", {2: ("throttle", None), 21: ("steering", CAR_SERVO)}, {}),
    "0201": ("tank", {}, {}),
    "0202": ("tank", {2: ("throttle", None), 21: ("steering", CAR_SERVO)}, {27: "shot"}),
    "0301": ("boat", {21: ("motor 1", None), 2: ("motor 2", None)},
             {5: "m1 ahead", 7: "m1 astern", 24: "m2 ahead", 26: "m2 astern"}),
    "0401": ("pan-tilt head", {21: ("tilt", HEAD_SERVO), 2: ("pan", HEAD_SERVO)}, {}),
}
# Models whose stop leaves the hardware channels where the last command put
# them (the pan-tilt head's servos hold their position): no rest value.
HOLDS_POSITION = {"0401"}
ALARM = [(16, "warning"), (20, "change battery"), (22, "buzzer")]
I2C_PINS = (0, 1)
MODE_OUTPUT, MODE_PWM = 1, 2
HIGHLIGHT_S = 1.0
LOG_ENTRY = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")
STALE_WINDOW_S = 4
SHOWN_LEVELS = ("[NOTICE]", "[WARN]", "[ERROR]", "[FATAL]")
ESCAPE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
BOLD, PLAIN = "\x1b[1m", "\x1b[0m"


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
    """The outputs as the daemon's GPIO calls left them."""

    def __init__(self):
        self.mode = {}
        self.level = {}
        self.pwm = {}
        self.pwm_rest = {}
        self.soft = {}
        self.changed = {}  # (table, pin) -> time of the last change

    def apply(self, e, now):
        op, pin, value = e.get("op"), e.get("pin"), e.get("value")
        if pin in I2C_PINS or not isinstance(pin, int) or not isinstance(value, int):
            return None
        if op == "pinMode":
            self.mode[pin] = value
            return None
        table = {"digitalWrite": self.level, "pwmWrite": self.pwm,
                 "softPwmWrite": self.soft, "softPwmCreate": self.soft}.get(op)
        if table is None:
            return None
        if op == "pwmWrite" and pin not in self.pwm_rest:
            self.pwm_rest[pin] = value  # the set-up's (or the first stop's) position
        if table.get(pin) == value and op != "softPwmCreate":
            return None
        table[pin] = value
        self.changed[(id(table), pin)] = now
        return "%-12s pin %2d -> %d" % (op, pin, value)

    def recent(self, table, pin, now):
        return now - self.changed.get((id(table), pin), -HIGHLIGHT_S) < HIGHLIGHT_S

    def digital_outputs(self):
        alarm = {p for p, _ in ALARM}
        return sorted(p for p, m in self.mode.items() if m == MODE_OUTPUT and p not in alarm)

    def pwm_channels(self):
        return sorted(p for p, m in self.mode.items() if m == MODE_PWM)


def visible_len(text):
    return len(ESCAPE.sub("", text))


def fit(line, width):
    """Cuts a line to the terminal width, not counting escape sequences."""
    visible, out, i = 0, [], 0
    while i < len(line):
        m = ESCAPE.match(line, i)
        if m:
            out.append(m.group(0))
            i = m.end()
            continue
        if visible >= width - 1:
            break
        out.append(line[i])
        visible += 1
        i += 1
    return "".join(out) + (PLAIN if "\x1b" in line else "")


def pack(cells, width, sep="   "):
    """Cells side by side while they fit in width - 1 columns, then on the
    next line; a cell is never split."""
    lines, current = [], ""
    for cell in cells:
        candidate = current + sep + cell if current else cell
        if current and visible_len(candidate) > width - 1:
            lines.append(current)
            current = cell
        else:
            current = candidate
    if current:
        lines.append(current)
    return lines


def labelled(label, cells, width, sep="   "):
    """'  label      cell   cell', continued under the first cell."""
    lines = pack(cells, width - 13, sep)
    return ["  %-10s %s" % (label if i == 0 else "", l) for i, l in enumerate(lines)]


def hint_lines(hints, width):
    """The commands to paste, wrapped at the width: each command whole (on a
    line of its own when it is long, even past the width), its comment
    beside it when both fit and on the next line otherwise; commands
    without a comment share a line while they fit; text is word-wrapped."""
    out, plain = [], []

    def flush():
        out.extend("  " + l for l in pack(plain, width - 2))
        del plain[:]

    # Comments line up after the commands that leave room for them.
    commented = [c for c, note in hints if note and len(c) + 4 + len(note) <= width - 1]
    column = max([len(c) for c in commented] or [0]) + 2
    for command, note in hints:
        if note is None:  # text
            flush()
            out.extend(textwrap.wrap(command, max(20, width - 1)) or [""])
        elif not note:
            plain.append(command)
        else:
            flush()
            if len(command) < column and 2 + column + 2 + len(note) <= width - 1:
                out.append("  " + command.ljust(column) + "# " + note)
            elif 2 + len(command) + 3 + len(note) <= width - 1:
                out.append("  " + command + "   # " + note)
            else:
                out.append("  " + command)
                out.extend(textwrap.wrap(note, max(20, width - 7), initial_indent="    # ",
                                         subsequent_indent="      "))
    flush()
    return out


def read_hints(path):
    """(command, comment) pairs of a hints file; text lines as (text, None)."""
    hints = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f.read().splitlines():
                if "\t" in line:
                    command, note = line.split("\t", 1)
                    hints.append((command, note.strip()))
                else:
                    hints.append((line, None))
    except OSError:
        pass
    return hints


def line_time(line):
    """Seconds of the day of a 'HH:MM:SS.mmm ...' line, or None."""
    try:
        h, m, s = line[:12].split(":")
        return int(h) * 3600 + int(m) * 60 + float(s)
    except ValueError:
        return None


def age_text(line, now):
    t = line_time(line)
    if t is None:
        return ""
    lt = time.localtime(now)
    day = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec + (now % 1)
    return "(%.0f s ago)" % max(0.0, (day - t) % 86400)


class View:
    def __init__(self, root, model, device, events=(), hints=None, tty=False):
        self.root = root
        self.model = model
        self.device = device
        self.kind, self.names, self.named = MODELS.get(model, ("device", {}, {}))
        self.board = Board()
        self.trace = Follower(os.path.join(root, "trace.jsonl"))
        self.log = Follower(os.path.join(root, "log", "log.log"))
        self.events = [Follower(p) for p in events]
        self.heartbeat = ""
        self.started = None  # wall-clock second of the daemon's "start-up done"
        self.angle = ""
        self.recent_events = []
        self.notices = []
        self.hints = read_hints(hints) if hints else []
        self.tty = tty

    def poll(self, now):
        printed = []
        for raw in self.trace.lines():
            if '"pin":0,' in raw or '"pin":1,' in raw:
                continue  # the I2C bus lines toggle thousands of times a second
            try:
                change = self.board.apply(json.loads(raw), now)
            except (ValueError, AttributeError):
                continue
            if change:
                printed.append("board | " + change)
        for line in self.log.lines():
            if "程序初始化成功" in line and LOG_ENTRY.match(line):
                try:
                    self.started = time.mktime(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S"))
                except ValueError:
                    self.started = now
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

    def readiness(self, now):
        """The daemon drops what arrives in the first seconds after its
        start-up (up to 5 s): say when commands are taken."""
        if self.started is None:
            return "[starting]"
        left = self.started + STALE_WINDOW_S + 1 - now
        if left > 0:
            return "[takes commands in %d s]" % math.ceil(left)
        return "[ready for commands]"

    def value(self, text, highlight):
        return "\x1b[7m%s%s" % (text, PLAIN) if highlight and self.tty else text

    def bold(self, text):
        return BOLD + text + PLAIN if self.tty else text

    def output_lines(self, width, now):
        b = self.board
        out = []
        for pin in b.pwm_channels():
            name, servo = self.names.get(pin, ("channel", None))
            if pin not in b.pwm:
                out.append("  %-10s channel %2d   -" % (name, pin))
                continue
            v = b.pwm[pin]
            extra = "  %4.0f deg" % ((v * 20.0 / servo[0] - 0.5) * servo[1]) if servo else ""
            if self.model in HOLDS_POSITION:
                state = "holds its position"
            else:
                rest = b.pwm_rest.get(pin)
                state = "rest" if v == rest else "rest %d" % rest
            out.append("  %-10s channel %2d  %s%s   (%s)" % (
                name, pin, self.value("%5d" % v, b.recent(b.pwm, pin, now)), extra, state))
        if b.soft:
            out.extend(labelled("soft PWM", ["%s %s" % (self.named.get(pin, "%d" % pin), self.value(
                "%3d%%" % b.soft[pin], b.recent(b.soft, pin, now))) for pin in sorted(b.soft)], width))
        out.extend(labelled("pins", ["%s %s" % (self.named.get(pin, "%d" % pin), self.value(
            "ON " if b.level.get(pin, 0) == 1 else "off", b.recent(b.level, pin, now)))
            for pin in b.digital_outputs()] or ["-"], width, "  "))
        cells = []
        for pin, name in ALARM:
            on = b.level.get(pin, 0) == 1
            text = ("\x1b[41mON " + PLAIN) if on and self.tty else ("ON " if on else "off")
            cells.append("%s (%d) %s" % (name, pin, text))
        out.extend(labelled("alarm", cells, width))
        return out

    def screen(self, width, height, now):
        """The screen's lines for a terminal of width x height: the commands
        to paste whole and first in line for the room, then the outputs,
        the heartbeat, as many events and notices as fit."""
        header = pack([self.bold("carmaster demo"), "%s %s, device %s" % (self.kind, self.model, self.device),
                       self.readiness(now), "Ctrl+C ends the demo"], width)
        outputs = [self.bold("OUTPUTS") + " (simulated board)"] + self.output_lines(width, now)
        hb = self.heartbeat.split(" heartbeat ", 1)
        status = [self.bold("HEARTBEAT") + "  " + (hb[1] + " " + age_text(self.heartbeat, now) if len(hb) > 1
                                                   else "waiting for the first one")]
        if self.angle:
            status.append(self.bold("TANK ANGLE") + " " + self.angle.split(" tank angle ", 1)[1])
        hints = hint_lines(self.hints, width)
        # A command longer than the terminal takes more than one row.
        hint_rows = sum(max(1, math.ceil(visible_len(l) / max(1, width))) for l in hints)
        out = [fit(l, width) for l in header + outputs + status]
        blank = 1 if hints else 0
        room = height - len(out) - hint_rows - blank
        if room < 0 and blank:
            blank, room = 0, room + 1
        # What is left goes to the events, and from four rows on also to
        # the daemon's notices.
        notice_rows = min(len(self.notices), 4, max(0, room - 4) // 2)
        log_rows = 1 + notice_rows if room >= 4 else 0
        event_rows = room - log_rows - 1
        if event_rows >= 0:
            out.append(fit(self.bold("EVENTS") + " (carctl watch --commands, carctl verifier)", width))
            shown = self.recent_events[-event_rows:] if event_rows > 0 else []
            # The device is the header's: its ID is left out of its lines.
            out.extend(fit("  " + l.replace(" %s " % self.device, " ", 1) + ("  (x%d)" % n if n > 1 else ""),
                           width) for l, n in shown)
            out.extend("" for _ in range(event_rows - len(shown)))
        if log_rows:
            out.append(fit(self.bold("DAEMON LOG") + " (notices and warnings)", width))
            out.extend(fit("  " + l, width) for l in (self.notices[-notice_rows:] if notice_rows else []))
        out.extend([""] * blank)
        return out + hints  # whole: a hint line is never cut

    def run(self):
        size = None
        if self.tty:
            sys.stdout.write("\x1b[?25l")
        try:
            while True:
                now = time.time()
                printed = self.poll(now)
                if self.tty:
                    width, height = shutil.get_terminal_size((100, 40))
                    clear = "\x1b[2J" if (width, height) != size else ""
                    size = (width, height)
                    lines = self.screen(width, height, now)
                    sys.stdout.write(clear + "\x1b[H" + "\x1b[K\n".join(lines) + "\x1b[K\x1b[J")
                else:
                    for line in printed:
                        print(line)
                sys.stdout.flush()
                time.sleep(0.1)
        finally:
            if self.tty:
                sys.stdout.write("\x1b[?25h\n")
                sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", required=True)
    ap.add_argument("--model", required=True)
    ap.add_argument("--device", required=True)
    ap.add_argument("--events", action="append", default=[])
    ap.add_argument("--hints")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        View(args.root, args.model, args.device, args.events, args.hints, sys.stdout.isatty()).run()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
