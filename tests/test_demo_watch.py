#!/usr/bin/python3
"""The demo's live view (scripts/demo_watch.py) fed recorded demo sessions
(tests/fixtures/demo/<model>: the board trace, log, carctl watch and
verifier output and the hints, as a run of scripts/demo left them, the
trace without the I2C bus lines and repeated writes) and drawn for a
terminal of 80 x 24 and other sizes. Replayed up to a moment of the
session, so the view is checked as it stood then.
"""
import json
import math
import os
import re
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
import demo_watch  # noqa: E402

FIXTURES = os.path.join(HERE, "fixtures", "demo")
ESCAPE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def plain(line):
    return ESCAPE.sub("", line)


class Session:
    """A recorded session copied to a scratch root, its trace replayed up
    to a time."""

    def __init__(self, model):
        self.src = os.path.join(FIXTURES, model)
        self.root = tempfile.mkdtemp(prefix="demo-watch-")
        os.mkdir(os.path.join(self.root, "log"))
        for name in ("log/log.log", "watch.log", "verifier.log"):
            shutil.copy(os.path.join(self.src, name), os.path.join(self.root, name))
        with open(os.path.join(self.src, "trace.jsonl")) as f:
            self.trace = f.read().splitlines(True)
        self.replayed = 0
        self.view = demo_watch.View(self.root, model, "DM%sDEMO0001" % model,
                                    [os.path.join(self.root, "watch.log"), os.path.join(self.root, "verifier.log")],
                                    os.path.join(self.src, "hints.txt"), tty=True)

    def close(self):
        shutil.rmtree(self.root)

    def replay(self, until_ns=None):
        """Appends the trace lines up to until_ns (all without it) and polls."""
        with open(os.path.join(self.root, "trace.jsonl"), "a") as f:
            while self.replayed < len(self.trace):
                line = self.trace[self.replayed]
                if until_ns is not None and json.loads(line)["t"] > until_ns:
                    break
                f.write(line)
                self.replayed += 1
        # the view's clock: a minute after the daemon's start-up
        self.now = self.view.started + 60 if self.view.started else 0
        self.view.poll(self.now)
        self.view.poll(self.now)  # the log is read in the same pass as the trace
        self.now = self.view.started + 60
        return self

    def screen(self, width=80, height=24):
        return self.view.screen(width, height, self.now)

    def first_t(self, op, pin, value):
        for line in self.trace:
            e = json.loads(line)
            if (e["op"], e["pin"], e["value"]) == (op, pin, value):
                return e["t"]
        raise AssertionError("not in the recorded trace: %s %d %d" % (op, pin, value))


def hint_commands(model):
    with open(os.path.join(FIXTURES, model, "hints.txt")) as f:
        return [l.split("\t", 1)[0] for l in f.read().splitlines() if "\t" in l]


def output_line(lines, name):
    for l in lines:
        if plain(l).lstrip().startswith(name + " "):
            return plain(l).strip()
    raise AssertionError("no output line %r in\n%s" % (name, "\n".join(plain(l) for l in lines)))


class Layout(unittest.TestCase):
    """What a user needs stays on the screen, whole, at the terminal's size."""

    def setUp(self):
        self.sessions = {m: Session(m).replay() for m in ("0202", "0401")}

    def tearDown(self):
        for s in self.sessions.values():
            s.close()

    def test_fits_the_terminal_and_keeps_every_command_whole(self):
        for model, session in self.sessions.items():
            for width, height in ((80, 24), (60, 24), (120, 40), (50, 30)):
                with self.subTest(model=model, size="%dx%d" % (width, height)):
                    lines = [plain(l) for l in session.screen(width, height)]
                    commands = hint_commands(model)
                    # A line is cut at the width only when it is no command to paste.
                    for line in lines:
                        if len(line) > width - 1:
                            self.assertIn(line.strip(), commands, "a line past the width")
                    rows = sum(max(1, math.ceil(len(l) / width)) for l in lines)
                    self.assertLessEqual(rows, height)
                    for command in commands:
                        self.assertTrue(any(command in l for l in lines), "cut or missing: " + command)
                    text = "\n".join(lines)
                    self.assertIn("Ctrl+C ends the demo", text)
                    self.assertIn("/README.demo", text.replace("\n", ""))

    def test_a_comment_that_does_not_fit_goes_under_its_command(self):
        lines = [plain(l) for l in self.sessions["0401"].screen(80, 24)]
        sensors = next(i for i, l in enumerate(lines) if l.lstrip().startswith("printf "))
        self.assertTrue(lines[sensors].endswith("/sensors.json"), lines[sensors])
        self.assertEqual(lines[sensors + 1].strip(), "# battery at 10.2 V (9600: 12 V)")
        self.assertIn("  carctl drive 1 60 --hold 1  # tilt up", lines)

    def test_the_events_get_the_rows_that_are_left(self):
        session = self.sessions["0401"]
        small = [plain(l) for l in session.screen(80, 24)]
        tall = [plain(l) for l in session.screen(80, 40)]
        self.assertEqual(len(tall), 40)
        self.assertIn("  12:02:20.678 > drive mode 3 val 60 (token until 1797944540)  (x4)", tall)
        self.assertLess(len(small), len(tall))


class Outputs(unittest.TestCase):
    """Each model's outputs as the daemon set them up, with their values."""

    def test_the_head_shows_where_its_servos_hold(self):
        s = Session("0401")
        try:
            lines = s.replay().screen()
            tilt, pan = output_line(lines, "tilt"), output_line(lines, "pan")
            # tilt three steps up from 90 degrees to 99 (duty 63), pan five to
            # the right to 105 (duty 65): the degrees as the duty gives them
            self.assertRegex(tilt, r"channel 21 +63 +99 deg +\(holds its position\)")
            self.assertRegex(pan, r"channel  2 +65 +104 deg +\(holds its position\)")
            self.assertNotIn("rest", tilt + pan)
        finally:
            s.close()

    def test_the_tank_lists_the_outputs_of_its_set_up(self):
        s = Session("0202")
        try:
            # pin 23 1, then pin 27 1 (the shot): both on until the watchdog's stop
            lines = s.replay(s.first_t("softPwmWrite", 27, 70)).screen()
            self.assertRegex(output_line(lines, "pins"), r"^pins +6 off  23 ON$")
            self.assertRegex(output_line(lines, "soft"), r"^soft PWM +5 +0%   7 +0%   24 +0%   26 +0%   shot +70%")
            self.assertRegex(output_line(lines, "throttle"), r"channel  2 +75 +\(rest\)")
            lines = s.replay().screen()  # after the watchdog's stop
            self.assertRegex(output_line(lines, "pins"), r"^pins +6 off  23 off$")
            self.assertIn("shot   0%", output_line(lines, "soft"))
        finally:
            s.close()

    def test_a_car_channel_away_from_rest_names_its_rest(self):
        board = demo_watch.Board()
        for e in ({"op": "pinMode", "pin": 21, "value": 2}, {"op": "pwmWrite", "pin": 21, "value": 75},
                  {"op": "pwmWrite", "pin": 21, "value": 120}, {"op": "pwmWrite", "pin": "x", "value": 1},
                  {"op": "digitalWrite", "pin": 23, "value": None}):
            board.apply(e, 0.0)
        view = demo_watch.View(tempfile.gettempdir(), "0101", "DM0101DEMO0001")
        view.board = board
        self.assertRegex(output_line(view.output_lines(80, 10.0), "throttle"), r"channel 21 +120 +\(rest 75\)")


if __name__ == "__main__":
    unittest.main(verbosity=2)
