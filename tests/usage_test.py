"""The usage text and the manual page against the parsers they describe.

Both are made from the command table. Read back from the program, every option
a command's usage line shows must be one its parser takes, the manual must show
the same commands with the same options, and the options serve's front end reads
must all be shown for serve. The manual must be roff that man(1) reads cleanly.

usage: usage_test.py GAUGE_HOST DIST_DIR
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

GAUGE_HOST = ""
DIST = ""
FLAGS_LINE = "--help | --man | --version"
# serve's front end takes these from the launcher, which always gives them.
GIVEN_BY_LAUNCHER = {"--engine", "--dist"}
OPTION = re.compile(r"(?<![\w-])(-[-a-z]+)")


def gauge_host(*arguments):
    return subprocess.run([GAUGE_HOST, *arguments], capture_output=True, text=True, timeout=300,
                          stdin=subprocess.DEVNULL)


def usage_commands(help_text):
    """{command: [option spellings]} from the usage lines, continuations joined."""
    lines = []
    for line in help_text.splitlines():
        if not line.strip():
            break
        if re.match(r"(usage: |       )gauge-host ", line):
            lines.append(line)
        else:
            lines[-1] += " " + line.strip()
    commands = {}
    for line in lines:
        words = line.split("gauge-host ", 1)[1]
        if words == FLAGS_LINE:
            continue
        name, _, rest = words.partition(" ")
        commands[name] = OPTION.findall(rest)
    return commands


def manual_commands(page):
    """{command: [option spellings]} from the manual's COMMANDS section."""
    commands = {}
    section = None
    lines = page.splitlines()
    for i, line in enumerate(lines):
        if line.startswith(".SH "):
            section = line[4:]
            current = None
        elif section == "COMMANDS" and line.startswith(".SS "):
            current = line[4:]
            commands[current] = []
        elif section == "COMMANDS" and line == ".TP" and current:
            spelling = re.match(r"\\fB(.*?)\\fR", lines[i + 1]).group(1)
            commands[current].append(spelling.replace("\\-", "-"))
    return commands


class UsageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shown = gauge_host("--help")
        assert shown.returncode == 0, shown.stderr
        cls.help = shown.stdout
        cls.usage = usage_commands(cls.help)
        manual = gauge_host("--man")
        assert manual.returncode == 0, manual.stderr
        cls.manual = manual.stdout

    def test_every_option_shown_is_one_the_parser_takes(self):
        # An option the parser does not know is refused as unknown before anything
        # runs; one it knows either wants its value or is taken and the next word
        # is refused.
        for command, options in self.usage.items():
            if command in ("serve", "new"):  # the launcher's own
                continue
            self.assertTrue(options, f"{command} shows no option")
            for option in options:
                with self.subTest(command=command, option=option):
                    ran = gauge_host(command, option, "--surely-not-an-option")
                    self.assertNotIn(f"unknown option '{option}'", ran.stderr)
        refused = gauge_host("inspect", "--surely-not-an-option")
        self.assertIn("inspect: unknown option '--surely-not-an-option'", refused.stderr)

    def test_the_usage_names_the_options_each_parser_takes(self):
        # Options that were once left out of a hand-written usage text.
        for command, option in [("inspect", "--fpu-control"), ("bench", "--fpu-control"), ("run", "--no-sandbox"),
                                ("validate", "--no-sandbox"), ("serve", "--port"), ("serve", "--watch"),
                                ("serve", "--no-sandbox")]:
            with self.subTest(command=command, option=option):
                self.assertIn(option, self.usage.get(command, []))
        self.assertTrue(f"       gauge-host {FLAGS_LINE}\n" in self.help, "the usage lines leave out the program's flags")
        self.assertEqual(gauge_host("--version").returncode, 0)

    def test_the_manual_shows_what_the_usage_shows(self):
        self.assertEqual(manual_commands(self.manual), self.usage)

    def test_every_command_and_option_says_what_it_does(self):
        # In the manual each option's line is followed by its description, and
        # each command's heading by a paragraph.
        lines = self.manual.splitlines()
        for i, line in enumerate(lines):
            if line == ".TP":
                with self.subTest(option=lines[i + 1]):
                    self.assertRegex(lines[i + 2], r"^[^.\s]")
            elif line.startswith(".SS "):
                with self.subTest(command=line[4:]):
                    self.assertEqual(lines[i + 1], ".PP")
                    self.assertRegex(lines[i + 2], r"^[^.\s]")

    def test_serve_shows_every_option_its_front_end_reads(self):
        front_end = gauge_host("serve", "--help")
        self.assertEqual(front_end.returncode, 0, front_end.stderr)
        usage = front_end.stdout.split("\n\n", 1)[0]
        read = set(OPTION.findall(usage)) - {"-h", "--help"} - GIVEN_BY_LAUNCHER
        self.assertTrue(read)
        self.assertEqual(read - set(self.usage["serve"]), set(), "read by serve but not in gauge-host --help")
        self.assertEqual(set(self.usage["serve"]) - read, set(), "in gauge-host --help but not read by serve")

    def test_each_command_answers_help_with_its_own_part_of_the_usage(self):
        # serve's front end answers for itself (above); every other command prints
        # its usage line and its part of --help, and reads nothing after the flag.
        parts = {part.split("\n", 1)[0].split(" ")[1]: part for part in self.help.split("\n\n")[1:]
                 if part.startswith("gauge-host ") and " " in part.split("\n", 1)[0]}
        for command in self.usage:
            if command == "serve":
                continue
            for asked in (["--help"], ["-h"], ["--help", "--surely-not-an-option"]):
                with self.subTest(command=command, asked=asked):
                    shown = gauge_host(command, *asked)
                    self.assertEqual((shown.returncode, shown.stderr), (0, ""))
                    self.assertTrue(shown.stdout.startswith("usage: gauge-host %s" % command), shown.stdout[:200])
                    self.assertEqual(usage_commands(shown.stdout), {command: self.usage[command]})
                    self.assertTrue(shown.stdout.endswith("\n\n" + parts[command].rstrip("\n") + "\n"),
                                    shown.stdout)
        before = gauge_host("preview", "no-such.gau", "--frames", "3", "--help")
        self.assertEqual((before.returncode, before.stderr), (0, ""), "the file is not opened, nothing is run")
        self.assertTrue(before.stdout.startswith("usage: gauge-host preview FILE -o PICTURE.png"))
        wrong = gauge_host("preview", "--frames", "0", "--help")
        self.assertEqual(wrong.returncode, 2, "a wrong option before --help is still refused")

    def test_a_reader_that_has_gone_ends_the_usage_quietly(self):
        # As GNU tools end when `| head` has read enough: by SIGPIPE, nothing said.
        for asked in (["--help"], ["-h"], ["--man"], ["--version"], ["preview", "--help"], ["new", "-h"]):
            with self.subTest(asked=asked):
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    shown = subprocess.run([GAUGE_HOST, *asked], stdout=write_end, stderr=subprocess.PIPE,
                                           stdin=subprocess.DEVNULL, timeout=300)
                finally:
                    os.close(write_end)
                self.assertEqual((shown.returncode, shown.stderr), (-signal.SIGPIPE, b""))

    def test_the_usage_fits_a_terminal(self):
        wide = [line for line in self.help.splitlines() if len(line) > 80]
        self.assertEqual(wide, [])
        bare = gauge_host()
        self.assertEqual(bare.returncode, 2)
        self.assertTrue(bare.stderr.startswith("usage: gauge-host inspect FILE"), bare.stderr[:200])

    def test_the_manual_is_well_formed(self):
        page = self.manual
        self.assertTrue(page.isascii(), "roff read without a preprocessor takes ASCII")
        self.assertTrue(page.startswith(".TH GAUGE\\-HOST 1 "), page[:80])
        for section in ["NAME", "SYNOPSIS", "COMMANDS", "OPTIONS", "EXIT STATUS"]:
            self.assertIn(f"\n.SH {section}\n", page)
        self.assertRegex(page, r"\n\.SH NAME\ngauge\\-host \\- \S")
        self.assertEqual([line for line in page.splitlines() if line.startswith("'")], [])
        built = os.path.join(DIST, "gauge-host.1")
        with open(built) as file:
            self.assertEqual(file.read(), page, "the build's dist/gauge-host.1 is the program's --man")

    @unittest.skipUnless(shutil.which("groff"), "groff is not installed")
    def test_groff_reads_the_manual_without_a_warning(self):
        formatted = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=self.manual,
                                   capture_output=True, text=True, timeout=60)
        self.assertEqual((formatted.returncode, formatted.stderr), (0, ""))
        shown = subprocess.run(["groff", "-man", "-Tascii", "-P", "-cbou"], input=self.manual,
                               capture_output=True, text=True, timeout=60)
        self.assertIn("--fpu-control WORD", shown.stdout)

    @unittest.skipUnless(shutil.which("lexgrog"), "man-db's lexgrog is not installed")
    def test_whatis_finds_the_name(self):
        read = subprocess.run(["lexgrog", os.path.join(DIST, "gauge-host.1")], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(read.returncode, 0, read.stderr)
        self.assertIn(': "gauge-host - load, drive and check panel gauge modules"', read.stdout)


if __name__ == "__main__":
    GAUGE_HOST, DIST = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
