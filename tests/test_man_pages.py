#!/usr/bin/python3
"""The manual pages and carctl's bash completion, as a user meets them: each
page renders with man -l (no warning from the formatter) and names every
command and option its program's own help lists, and the completion offers
carctl's commands, wifi's two and the options of the command being typed.

  test_man_pages.py --carctl BIN --carmaster BIN --carctl-page FILE
                    --carmaster-page FILE --completion FILE
"""
import argparse
import os
import re
import subprocess
import sys
import unittest

ARGS = None


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=60, **kw)


def rendered(page):
    """The page as man shows it at 80 columns, without bold/underline."""
    env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8")
    r = run(["man", "--warnings", "-l", "-P", "cat", page], env=env)
    text = re.sub(r".\x08", "", r.stdout)
    # man joins a word that it broke at the line end with a hyphen (U+2010)
    return r.returncode, re.sub("\u2010\n *", "", text).replace("\u2010", "-"), r.stderr


def section(text, heading):
    """The indented lines under a heading of a --help text."""
    m = re.search(r"^%s:\n((?:  .*\n)+)" % re.escape(heading), text, re.M)
    return m.group(1) if m else ""


def carctl_help(*words):
    return run([ARGS.carctl] + (["help"] + list(words) if words else ["--help"])).stdout


def carctl_commands():
    """"drive", "wifi scan", ...: the commands carctl --help lists."""
    out = []
    for line in section(carctl_help(), "Commands").splitlines():
        words = line.split()
        name = " ".join(words[:2]) if words[0] == "wifi" else words[0]
        out.append(name)
    return out


def options(text):
    return set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", text))


class Pages(unittest.TestCase):
    def test_each_page_renders_without_warnings(self):
        for page in (ARGS.carctl_page, ARGS.carmaster_page):
            with self.subTest(page=os.path.basename(page)):
                code, text, err = rendered(page)
                self.assertEqual(code, 0, err)
                self.assertEqual(err, "")
                self.assertIn("NAME", text)
                self.assertIn("SYNOPSIS", text)

    def test_carctl_page_names_every_command_and_option(self):
        _, text, _ = rendered(ARGS.carctl_page)
        commands = carctl_commands()
        self.assertGreaterEqual(len(commands), 10)
        for command in commands:
            with self.subTest(command=command):
                self.assertTrue(re.search(r"\b%s\b" % re.escape(command), text), "not on the page")
                if command != "help":
                    # the command's own help, as its section of the page
                    head = command.split()[0]
                    self.assertTrue("carctl %s\n" % head in text, "no section of its own")
                    for option in options(carctl_help(head)):
                        self.assertTrue(option in text, option + " not on the page")
        for option in options(section(carctl_help(), "Options for every command")):
            with self.subTest(option=option):
                self.assertTrue(option in text, "not on the page")
        self.assertIn("EXIT STATUS", text.upper())

    def test_carmaster_page_names_every_option_and_variable(self):
        _, text, _ = rendered(ARGS.carmaster_page)
        help_text = run([ARGS.carmaster, "--help"]).stdout
        self.assertTrue(help_text)
        names = options(help_text) | set(re.findall(r"\bCARMASTER_[A-Z<>]+", help_text))
        self.assertIn("--version", names)
        for name in names:
            with self.subTest(name=name):
                self.assertTrue(name in text, "not on the page")


class Completion(unittest.TestCase):
    CASES = [
        # (words on the line, the last one being completed), expected, offered or not
        (["carctl", "dr"], {"drive"}, True),
        (["carctl", ""], {"drive", "pin", "reload", "audio", "wifi", "rename", "reboot", "watch", "verifier", "help"},
         True),
        (["carctl", "wifi", ""], {"scan", "change"}, True),
        (["carctl", "-H", "127.0.0.1", "-p", "1883", "re"], {"reload", "rename", "reboot"}, True),
        (["carctl", "drive", "--h"], {"--hold", "--host", "--help"}, True),
        (["carctl", "watch", "--"], {"--json", "--commands", "--count", "--device"}, True),
        (["carctl", "watch", "--"], {"--hold", "--no-token", "--passphrase-file"}, False),
        (["carctl", "wifi", "change", "home", "--pa"], {"--passphrase-file", "--password-file"}, True),
        (["carctl", "help", "ver"], {"verifier"}, True),
    ]

    def complete(self, words):
        script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _carctl; '
                  'printf "%s\\n" "${COMPREPLY[@]}"')
        env = dict(os.environ, PATH=os.path.dirname(ARGS.carctl) + ":" + os.environ.get("PATH", ""))
        r = run(["bash", "-c", script, "_", ARGS.completion] + words, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return set(l for l in r.stdout.splitlines() if l)

    def test_commands_and_options(self):
        for words, expected, offered in self.CASES:
            with self.subTest(line=" ".join(words)):
                got = self.complete(words)
                if offered:
                    self.assertTrue(expected <= got, got)
                else:
                    self.assertFalse(expected & got, got)

    def test_a_file_option_completes_file_names(self):
        here = os.path.dirname(os.path.abspath(ARGS.completion))
        got = self.complete(["carctl", "--cafile", os.path.join(here, "carctl.bash-com")])
        self.assertEqual(got, {os.path.join(here, "carctl.bash-completion")})


def main():
    global ARGS
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("--carctl", "--carmaster", "--carctl-page", "--carmaster-page", "--completion"):
        ap.add_argument(name, required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
