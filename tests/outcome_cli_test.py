"""The parent owns every outcome: module code that forges success, resizes the
running-call note or floods the streams gets a true report in one line, and text
it sends the terminal arrives bounded and escaped; a launcher or emulator that
cannot be run is said as such, and the refusal's advice, --no-sandbox, works.

usage: outcome_cli_test.py GAUGE_HOST DIST_DIR FIXTURE_DIR
"""
import http.client
import json
import os
import select
import subprocess
import sys
import tempfile
import unittest

from engine_processes import plain_program

NO_SANDBOX_NOTICE = "gauge-host: --no-sandbox: module code runs unconfined\n"
ESCAPE = "\x1b"
RELAYED_BOUND = 64 * 1024
SANDBOXINGS = ([], ["--no-sandbox"])


def run(arguments, environment=None, folder=None, command=None):
    """(exit status, stdout, stderr) of the host run in `folder`; the notice that
    --no-sandbox prints on every run is left out of stderr."""
    done = subprocess.run((command or [GAUGE_HOST]) + arguments, cwd=folder, env=environment, capture_output=True,
                          timeout=600)
    stderr = done.stderr.decode(errors="replace")
    if stderr.startswith(NO_SANDBOX_NOTICE):
        stderr = stderr[len(NO_SANDBOX_NOTICE):]
    return done.returncode, done.stdout.decode(errors="replace"), stderr


def fixture(name):
    return os.path.join(FIXTURES, f"outcome_{name}.dll")


class OutcomeTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.folder = self.work.name
        self.picture = os.path.join(self.folder, "shown.png")

    def tearDown(self):
        self.work.cleanup()

    def preview(self, name, *options):
        return run(["preview", fixture(name), "-o", self.picture, "--click", "5,5", *options], folder=self.folder)

    def run_script(self, name, *options):
        script = os.path.join(self.folder, "s.scenario")
        gauge = f"outcome_{name}"
        with open(script, "w") as file:
            file.write(f"load {gauge}.dll\nclick {gauge} 5 5\nframe 1\n")
        return run(["run", "--modules", FIXTURES, script, *options], folder=self.folder)

    def assert_one_line(self, stderr, *parts):
        self.assertEqual(stderr.count("\n"), 1, stderr[:2000])
        for part in parts:
            self.assertIn(part, stderr)


class ForgedSuccess(OutcomeTest):
    """A well-formed record "exit status 0", then exit_group(0), from a click."""

    def test_a_preview_succeeds_only_with_its_picture(self):
        for options in SANDBOXINGS:
            with self.subTest(options=options):
                status, stdout, stderr = self.preview("forges_success", *options)
                self.assertEqual(status, 1)
                self.assert_one_line(stderr, f"gauge-host: {fixture('forges_success')}: ",
                                     f"the host's process ended with exit status 0 without writing {self.picture}")
                self.assertEqual(stdout, "")
                self.assertFalse(os.path.exists(self.picture))

    def test_a_run_succeeds_only_after_its_script_s_last_line(self):
        for options in SANDBOXINGS:
            with self.subTest(options=options):
                status, stdout, stderr = self.run_script("forges_success", *options)
                self.assertEqual(status, 1)
                self.assert_one_line(stderr, "s.scenario:2: the host's process ended with exit status 0 before its "
                                             "script's last line (line 3)")
                self.assertEqual(stdout, "")


class NoteResized(OutcomeTest):
    """The running-call note is sealed: however the child resizes it, the parent
    reads on. Unconfined only the seal stands, and the gauge goes on as a good one;
    confined, the file-size limit may end the child first, and that is said."""

    def test_the_parent_survives_and_reports_truly(self):
        for name in ("shrinks_note", "grows_note"):
            for options in SANDBOXINGS:
                with self.subTest(options=options, name=name):
                    if os.path.exists(self.picture):
                        os.remove(self.picture)
                    status, _, stderr = self.preview(name, *options)
                    self.assertNotIn("uncaught target signal", stderr)
                    if options or status == 0:
                        self.assertEqual((status, stderr), (0, ""))
                        self.assertTrue(os.path.getsize(self.picture) > 0)
                    else:
                        self.assertEqual(status, 1)
                        self.assert_one_line(stderr, f"gauge-host: {fixture(name)}: the host's process died by ",
                                             " in the mouse callback at ")


class Streams(OutcomeTest):
    def test_standard_output_is_escaped(self):
        status, stdout, stderr = self.preview("escapes_output")
        self.assertEqual((status, stderr), (0, ""))
        self.assertEqual(stdout, "\\x1B]0;owned\\x07\\x1B[2J\n")

    def test_a_flood_of_standard_output_stops_the_child(self):
        status, stdout, stderr = self.preview("floods_output")
        self.assertEqual(status, 1)
        self.assert_one_line(stderr, f"gauge-host: {fixture('floods_output')}: the host's process broke its protocol: "
                                     "more than 1048576 bytes of standard output")
        self.assertNotIn(ESCAPE, stdout)
        self.assertLess(len(stdout), 4 * (1 << 20))

    def test_a_flood_of_standard_error_is_cut_to_its_first_bytes(self):
        status, stdout, stderr = self.run_script("floods_errors")
        self.assertEqual((status, stdout), (0, ""))
        self.assertNotIn(ESCAPE, stderr)
        self.assertLess(len(stderr), 4 * RELAYED_BOUND + 100)
        last_line = stderr.splitlines()[-1]
        self.assertRegex(last_line, r"^\u2026 [0-9]+ more bytes$")
        self.assertGreater(int(last_line.split()[1]), 32 * (1 << 20) - RELAYED_BOUND - 1)


REFUSING_LAUNCHER = """#!/bin/sh
# Refuses as a launcher does where the kernel cannot confine, and under
# --unconfined too.
while [ "$1" != --report ]; do shift; done
echo "not confined: Landlock is not available (told so by a test); seccomp is missing (told so too)" >&"$2"
exit 126
"""

# Refuses where confinement is asked for; otherwise the real launcher runs.
CONFINING_REFUSED = """#!/bin/sh
case " $* " in *" --unconfined "*) exec {launcher} "$@" ;; esac
while [ "$1" != --report ]; do shift; done
echo "not confined: Landlock is not available (told so by a test)" >&"$2"
exit 126
"""
HANG_GUARD_SECONDS = 120  # only turns a hang into a failure


class Launch(OutcomeTest):
    """What stopped a child before it started is said by its kind: a launcher or
    emulator that cannot be run as such, with or without --no-sandbox."""

    def launcher_script(self, text):
        path = os.path.join(self.folder, "launcher")
        with open(path, "w") as file:
            file.write(text)
        os.chmod(path, 0o755)
        return path

    def commands(self):
        script = os.path.join(self.folder, "s.scenario")
        with open(script, "w") as file:
            file.write("load mizzel.gau\n")
        return [["preview", os.path.join(DIST, "mizzel.gau"), "-o", self.picture],
                ["validate", os.path.join(DIST, "mizzel.gau"), "--strictness", "1"],
                ["run", "--modules", DIST, script]]

    def assert_said(self, environment, line, options, command=None):
        for arguments in self.commands():
            with self.subTest(command=arguments[0], options=options):
                status, stdout, stderr = run(arguments + options, environment=environment, folder=self.folder,
                                             command=command)
                self.assertEqual((status, stdout, stderr), (1, "", line + "\n"))
                self.assertFalse(os.path.exists(self.picture))

    def test_a_missing_launcher_is_said_as_such(self):
        missing = os.path.join(self.folder, "no-such-launcher")
        environment = dict(os.environ, GAUGE_HOST_CONFINE=missing)
        for options in SANDBOXINGS:
            self.assert_said(environment, f"gauge-host: cannot run the confinement launcher {missing} "
                                          "(No such file or directory)", options)

    def test_a_missing_emulator_is_said_as_such(self):
        # The program itself, as the launcher script would run it, told to start its
        # children through an emulator that is not there.
        command, environment = plain_program(GAUGE_HOST)
        missing = os.path.join(self.folder, "no-such-qemu-i386")
        environment["GAUGE_HOST_EMULATOR"] = f"{missing} -L /"
        for options in SANDBOXINGS:
            self.assert_said(environment, f"gauge-host: cannot run the emulator {missing} (No such file or directory)",
                             options, command)

    def test_the_refusal_names_all_that_is_missing_and_only_where_confinement_was_asked(self):
        environment = dict(os.environ, GAUGE_HOST_CONFINE=self.launcher_script(REFUSING_LAUNCHER))
        said = "Landlock is not available (told so by a test); seccomp is missing (told so too)"
        self.assert_said(environment, f"gauge-host: module code cannot be confined here ({said}), so none ran; "
                                      "--no-sandbox runs it unconfined (see docs/isolation.md)", [])
        self.assert_said(environment, f"gauge-host: the confinement launcher did not start the child: {said}",
                         ["--no-sandbox"])


class ServeTakesTheAdvice(OutcomeTest):
    """The refusal's advice works for the live panel too: serve passes --no-sandbox
    to its engine."""

    def panel(self, *options):
        """What the live panel's API says of its one gauge, served with `options`."""
        launcher = os.path.join(self.folder, "launcher")
        with open(launcher, "w") as file:
            file.write(CONFINING_REFUSED.format(launcher=os.path.join(DIST, "gauge-host-confine")))
        os.chmod(launcher, 0o755)
        server = subprocess.Popen([GAUGE_HOST, "serve", "--port", "0", *options, os.path.join(DIST, "mizzel.gau")],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                  env=dict(os.environ, GAUGE_HOST_CONFINE=launcher))
        try:
            ready, _, _ = select.select([server.stdout], [], [], HANG_GUARD_SECONDS)
            line = server.stdout.readline() if ready else ""
            self.assertIn("http://127.0.0.1:", line)
            port = int(line.rsplit(":", 1)[1].strip("/\n"))
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=HANG_GUARD_SECONDS)
            try:
                connection.request("GET", "/api/panel")
                return json.loads(connection.getresponse().read())["gauges"][0]
            finally:
                connection.close()
        finally:
            server.terminate()
            server.wait(HANG_GUARD_SECONDS)
            server.stdout.close()

    def test_serve_no_sandbox_runs_the_modules_unconfined(self):
        refused = self.panel()
        self.assertTrue(refused["faulted"])
        self.assertIn("module code cannot be confined here (Landlock is not available (told so by a test)), so none "
                      "ran; --no-sandbox runs it unconfined", refused["error"])
        served = self.panel("--no-sandbox")
        self.assertFalse(served["faulted"], served)
        self.assertEqual((served["width"], served["height"]), (24, 20))


if __name__ == "__main__":
    GAUGE_HOST, DIST, FIXTURES = (os.path.abspath(path) for path in sys.argv[1:4])
    unittest.main(argv=sys.argv[:1], verbosity=2)
