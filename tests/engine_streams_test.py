"""What `gauge-host engine` and `gauge-host run` do with their streams and with bad
input: an output that cannot be written is a failure with the system's reason, the
engine's standard output carries nothing but its replies, and a bad script or line
gets one short line.

usage: engine_streams_test.py GAUGE_HOST DIST_DIR FIXTURE_DIR
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

GAUGE_HOST, DIST, FIXTURES = (os.path.abspath(path) for path in sys.argv[1:4])
LONGEST_MESSAGE = 300  # characters of one line about a bad word, however long the word
MEGABYTE_WORD = "7" * 1_000_000


def engine_command():
    return [GAUGE_HOST, "engine", "--modules", DIST]


def write_script(work, text, name="s.scenario"):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(text.encode() if isinstance(text, str) else text)
    return path


def run_script(work, script, *options):
    return subprocess.run([GAUGE_HOST, "run", "--modules", DIST, script, *options], cwd=work,
                          capture_output=True, timeout=300)


def engine(*lines, cwd=None):
    """The engine's replies to the lines, parsed; it must end with exit 0."""
    done = subprocess.run(engine_command(), input="".join(line + "\n" for line in lines).encode(),
                          capture_output=True, timeout=300, cwd=cwd)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.decode().splitlines()]


class UnwritableOutput(unittest.TestCase):
    """Both the engine and `run --verbose` write to standard output for every command."""

    def outputs(self):
        # (what stdout is, the shell redirection that makes it so, the system's reason)
        return [("a full disk", "> /dev/full", "No space left on device"),
                ("closed", ">&-", "Bad file descriptor")]

    def commands(self, work):
        script = write_script(work, "load mizzel.gau\nclick mizzel 5 5\n")
        return [("engine", engine_command(), b"load mizzel.gau\nclick mizzel 5 5\n"),
                ("run --verbose", [GAUGE_HOST, "run", "--verbose", "--modules", DIST, script], b"")]

    def test_a_full_or_closed_output_fails_with_the_reason(self):
        with tempfile.TemporaryDirectory() as work:
            for name, command, given in self.commands(work):
                for output, redirection, reason in self.outputs():
                    with self.subTest(command=name, output=output):
                        done = subprocess.run(["sh", "-c", '"$@" ' + redirection, "sh", *command], input=given,
                                              capture_output=True, timeout=300)
                        self.assertEqual(done.returncode, 1)
                        self.assertEqual(done.stderr.decode(),
                                         "gauge-host: cannot write to standard output (%s)\n" % reason)

    def test_a_reader_that_has_gone_ends_it_with_a_failure(self):
        with tempfile.TemporaryDirectory() as work:
            for name, command, given in self.commands(work):
                with self.subTest(command=name):
                    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                               stderr=subprocess.PIPE)
                    process.stdout.close()  # gone before anything is written
                    _, err = process.communicate(given, timeout=300)
                    self.assertEqual(process.returncode, 1)
                    self.assertEqual(err.decode(), "gauge-host: cannot write to standard output (Broken pipe)\n")


class RepliesOnly(unittest.TestCase):
    def test_pictures_aimed_at_standard_output_are_refused(self):
        with tempfile.TemporaryDirectory() as work:
            os.symlink("/dev/stdout", os.path.join(work, "also-stdout.png"))
            aimed = ["render mizzel /dev/stdout", "render mizzel /proc/self/fd/1", "render mizzel -",
                     "render mizzel also-stdout.png", "render-panel /dev/stdout", "record mizzel /dev/stdout",
                     "record-panel /dev/stdout 2"]
            replies = engine("load mizzel.gau", *aimed, "render mizzel file.png", "frame 3", cwd=work)
            self.assertEqual(len(replies), len(aimed) + 3, "one reply a command, nothing else")
            for line, reply in zip(aimed, replies[1:]):
                with self.subTest(line=line):
                    self.assertFalse(reply["ok"])
                    self.assertIn("it is the engine's standard output", reply["error"])
            self.assertEqual(replies[-2:], [{"ok": True}, {"ok": True}])
            self.assertTrue(os.path.getsize(os.path.join(work, "file.png")) > 0)


class BadScripts(unittest.TestCase):
    def test_a_script_that_is_not_a_readable_regular_file(self):
        with tempfile.TemporaryDirectory() as work:
            os.mkfifo(os.path.join(work, "fifo"))
            os.mkdir(os.path.join(work, "folder"))
            cases = [("folder", "gauge-host: cannot read folder: not a regular file (a directory)"),
                     ("fifo", "gauge-host: cannot read fifo: not a regular file (a FIFO)"),
                     ("missing", "gauge-host: cannot read missing (No such file or directory)")]
            for script, message in cases:
                with self.subTest(script=script):
                    done = run_script(work, script)
                    self.assertEqual((done.returncode, done.stdout, done.stderr.decode()), (2, b"", message + "\n"))

    def test_bad_lines_get_one_short_line_before_anything_runs(self):
        start = "7" * 60 + "\u2026"
        cases = [
            (b"load mizzel.gau\nload mizzel\0.gau other\n", "S:2: the line holds a NUL byte at column 12"),
            (b"set 0x56 " + b"1e" * 200 + b"\n", "S:1: '" + "1e" * 30 + "\u2026' is not a number"),
            (b"set 0x56 " + MEGABYTE_WORD.encode() + b"\n",
             "S:1: the line is longer than 65536 bytes, at the word '" + start + "'"),
            (b"load mizzel.gau\nclick " + MEGABYTE_WORD.encode() + b" 1 1\n",
             "S:2: the line is longer than 65536 bytes, at the word '" + start + "'"),
            (b"load mizzel.gau\nclick \x1b[2J" + b"x" * 100 + b" 1 1\n",
             "S:2: unknown gauge '\\x1B[2J" + "x" * 56 + "\u2026'"),
            (b"load mizzel.gau\nrender mizzel " + b"p" * 2000 + b"\n",
             "S:2: the path '" + "p" * 60 + "\u2026' is longer than 1024 bytes"),
            # Checking opens the modules: one that fails to start is found before anything runs.
            (("load %s/faulting_entry.dll\n" % FIXTURES).encode(), "S:1: %s/faulting_entry.dll: the entry routine" % FIXTURES),
        ]
        with tempfile.TemporaryDirectory() as work:
            for text, message in cases:
                with self.subTest(message=message):
                    script = write_script(work, b"record-panel early.png\n" + text)
                    done = run_script(work, script)
                    err = done.stderr.decode().replace(script, "S")
                    # The recording on the first line shifts each line by one.
                    line, rest = message.split(":", 2)[1:]
                    expected = "S:%d:%s" % (int(line) + 1, rest)
                    self.assertEqual(done.returncode, 2)
                    self.assertTrue(err.startswith(expected), err)
                    self.assertEqual(err.count("\n"), 1, err)
                    self.assertLess(len(err), LONGEST_MESSAGE)
                    self.assertFalse(os.path.exists(os.path.join(work, "early.png")), "nothing ran")

    def test_a_failure_while_running_is_status_1(self):
        with tempfile.TemporaryDirectory() as work:
            done = run_script(work, write_script(work, "load %s/faulting_gauge.dll\n" % FIXTURES))
            self.assertEqual(done.returncode, 1, done.stderr)


class DeathDuringAScript(unittest.TestCase):
    def test_is_reported_about_its_line(self):
        # (the module, the line it ends the process at, what ended it). A death is a
        # failure (1) in whichever phase: the parent cannot tell the script's check
        # from its run by anything but what the dying process wrote.
        emulator_abort = "ended with exit status 127 (the emulator stopped: cpu_exec: assertion failed: (cpu == current_cpu))"
        rows = [("breaks_by_emulator_abort", 3, f"{emulator_abort} in the mouse callback at "),
                ("breaks_while_installing", 1, f"{emulator_abort} in gauge_install at ")]
        with tempfile.TemporaryDirectory() as work:
            for module, line, what in rows:
                with self.subTest(module=module):
                    script = write_script(work, f"load {FIXTURES}/{module}.dll culprit\nframe\nclick culprit 5 5\n")
                    done = run_script(work, script)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertEqual(done.stdout, b"")
                    [report] = done.stderr.decode().splitlines()
                    self.assertTrue(report.startswith(f"{script}:{line}: the host's process {what}{module}.dll+0x"),
                                    report)


class BadEngineLines(unittest.TestCase):
    def test_each_gets_one_short_error_reply_and_the_engine_goes_on(self):
        replies = engine("load mizzel\0.gau", "load mizzel.gau other", "set 0x56 " + MEGABYTE_WORD,
                         "click " + MEGABYTE_WORD[:5000] + " 1 1", "picture other\0", "inspect\0 other", "panel")
        [nul, loaded, long_line, long_name, picture_nul, inspect_nul, panel] = replies
        self.assertEqual(nul, {"ok": False, "error": "the line holds a NUL byte at column 12"})
        # The engine's own commands are held to the same rule.
        self.assertEqual(picture_nul, {"ok": False, "error": "the line holds a NUL byte at column 14"})
        self.assertEqual(inspect_nul, {"ok": False, "error": "the line holds a NUL byte at column 8"})
        self.assertEqual(loaded, {"ok": True})
        self.assertEqual(long_line["error"],
                         "the line is longer than 65536 bytes, at the word '" + "7" * 60 + "\u2026'")
        self.assertEqual(long_name["error"], "unknown gauge '" + "7" * 60 + "\u2026'")
        self.assertEqual([gauge["name"] for gauge in panel["gauges"]], ["other"], "nothing loaded before the NUL")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
