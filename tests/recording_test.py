"""Recording a session of the engine behind the live page, and replaying what it
wrote with `gauge-host run`: the recorder's own edge cases in one table. Each case
drives a real engine line by line, takes the scenario it wrote, checks what the
scenario holds, and runs it on the same modules: it must pass.

usage: [TEST_SHARE=I/N] recording_test.py GAUGE_HOST DIST_DIR FAULTING_GAUGE_DLL
(TEST_SHARE: a share of the test classes, tests/test_share.py)
"""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import test_share
from engine_processes import plain_program

GAUGE_HOST, DIST, FAULTING = (os.path.abspath(path) for path in sys.argv[1:4])
FIXTURES = os.path.dirname(FAULTING)
GAUGES = ("velnor", "trosmark", "tarvek", "mizzel")
LOADS = [f"load {name}.gau" for name in GAUGES]


def engine(lines, modules, through_script=True):
    """The replies to the lines, parsed; the engine must end with exit 0 at EOF, run
    through its launcher script or, with through_script=False, as a plain program."""
    command, environment = ([GAUGE_HOST], os.environ) if through_script else plain_program(GAUGE_HOST)
    done = subprocess.run(command + ["engine", "--modules", modules], input="\n".join(lines) + "\n",
                          capture_output=True, text=True, timeout=600, env=environment)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]


def replay(text, modules, folder):
    path = os.path.join(folder, "recorded.scenario")
    with open(path, "w") as out:
        out.write(text)
    return subprocess.run([GAUGE_HOST, "run", path, "--modules", modules], capture_output=True, text=True,
                          timeout=600, cwd=folder)


# Half a simulated minute: every step of it goes through the same code as a longer
# flight, whose replay in a checking build only takes ten times as long.
LONG_FLIGHT_STEPS = 30 * 18


def long_flight():
    """A flight in the live page's steps: a flight request and a live frame after
    each, as the page and the feed interleave them."""
    lines = ["set 0x56 45"]
    for _ in range(LONG_FLIGHT_STEPS):
        lines += ["fly 0.0555 400", "frame"]
    return lines


# Each case: what runs before the recording starts, the lines recorded (a line
# "recording expect" asks for expectations now), the modules' folder ("dist", or
# "with-faulting": the four gauges and the faulting fixture), and what the
# scenario must hold: lines in this order (regular expressions, each on a line of
# its own), lines it must not hold (patterns that may span lines), and how many
# times some lines come.
CASES = [
    ("an empty recording is the panel as it stands", LOADS + ["set 0x56 90", "drag tarvek 20 25"], [], "dist",
     [r"# Recorded on the live page at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ from velnor\.gau \(sha256 [0-9a-f]{64}\), "
      r"trosmark\.gau .*mizzel\.gau \(sha256 [0-9a-f]{64}\)",
      "load velnor.gau", "load trosmark.gau", "load tarvek.gau", "load mizzel.gau",
      "set 0x56 90", "set 0x82 13273", "frame"],
     [r"expect .*", r"click .*", r"drag .*"], {}),
    ("steps across a reset and a reload are kept, in order", LOADS,
     ["click velnor 63 17", "frame", "frame", "reset", "click mizzel 10 10", "reload velnor", "frame 3",
      "click velnor 63 17"], "dist",
     ["click velnor 63 17", "expect event 0x10000 0", "frame 2", "reset", "click mizzel 10 10",
      "expect event 0x1019F 0", "reload velnor", "frame 3", "click velnor 63 17"],
     [], {"reset": 1, "reload velnor": 1}),
    ("a fault in the middle is expected, and the others go on", LOADS,
     ["click mizzel 10 10", "load faulting_gauge.dll", "frame", "click mizzel 10 10"], "with-faulting",
     ["click mizzel 10 10", "load faulting_gauge.dll", "expect fault faulting_gauge", "frame",
      "click mizzel 10 10", "expect event 0x1019F 0"],
     [r"expect fault faulting_gauge\n.*expect fault faulting_gauge"], {"expect fault faulting_gauge": 1}),
    ("the page's flight, a frame a step, is one line per steady stretch, written in the fewest digits", LOADS,
     ["set 0x56 90", *["fly 0.05555555555555555 120"] * 36, "fly 0.05555555555555555 240.0",
      "fly 0.0555000 240", "fly 0.05569999999995343 240", "fly 0.05569999999995343 240",
      "drag trosmark 226 195", "drag trosmark 226 150", "drag trosmark 226 88"], "dist",
     ["set 0x56 90", "fly 2 120", "fly 0.05555555555555555 240", "fly 0.0555 240", "fly 0.11139999999990687 240",
      "drag trosmark 226 195", r"expect event 0x1011C \d+", "drag trosmark 226 150", "drag trosmark 226 88"],
     [r"fly .*\nfly 0.05555555555555555 120", r"fly [0-9.]+ 240\.0"], {}),
    ("a stretch no one line flies exactly is the fewest lines that do", LOADS,
     ["set 0x56 90", *["fly 0.05555555555555555 60"] * 5, "click mizzel 10 10"], "dist",
     ["fly 0.2222222222222222 60", "fly 0.05555555555555555 60", "expect variable 0x47 .*", "click mizzel 10 10"],
     [r"fly .*\nfly .*\nfly .*"], {}),
    ("what a click changes of the picture is expected: the switch, the lever", LOADS,
     ["click mizzel 10 10", "drag trosmark 226 195", "drag trosmark 226 88", "frame", "click mizzel 10 10"], "dist",
     ["click mizzel 10 10", "expect event 0x1019F 0", "expect icon mizzel 12 10 -1", "drag trosmark 226 88",
      "frame", r"expect slider trosmark \d+ \d+ -?\d+ -[1-9]\d*", "click mizzel 10 10", "expect icon mizzel 12 10 0"],
     [], {}),
    ("expectations only when asked leave the steps without them", LOADS,
     ["recording expect-manually", "click velnor 63 17", "frame 4", "recording expect", "click velnor 63 17"],
     "dist",
     ["click velnor 63 17", "frame 4", "expect event 0x10000 0", r"expect text velnor \d+ \d+ \".*\"",
      "click velnor 63 17"],
     [r"click velnor 63 17\nexpect .*", r"frame 4\nclick .*"], {}),
]
# A case of the same shape, in a class of its own: it takes as long as the others
# together, so that a share of its own runs it beside them.
LONG_FLIGHT_CASE = ("a long flight is every step the engine ran", LOADS, long_flight(), "dist",
                    ["set 0x56 45", *(["fly 0.0555 400", "frame"] * 3)],
                    [r"frame [2-9]"], {"fly 0.0555 400": LONG_FLIGHT_STEPS})


def recorded(before, steps):
    """The engine's lines for a case: the recording started (manually expected when
    the steps ask), the steps, stopped, and its scenario asked for."""
    manual = bool(steps) and steps[0] == "recording expect-manually"
    start = "recording start manual" if manual else "recording start"
    return before + [start] + steps[1 if manual else 0:] + ["recording stop", "recording scenario"]


class RecordingFolder:
    """A test class's own folder, with the four gauges and the faulting fixture in
    modules/; and the check of a case of the table."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="recording_test_")
        cls.with_faulting = os.path.join(cls.folder, "modules")
        os.makedirs(cls.with_faulting)
        for name in GAUGES:
            shutil.copy(os.path.join(DIST, f"{name}.gau"), cls.with_faulting)
        shutil.copy(FAULTING, os.path.join(cls.with_faulting, "faulting_gauge.dll"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def assert_each_records_a_scenario_that_replays(self, cases):
        for name, before, steps, modules, holds, lacks, counts in cases:
            with self.subTest(case=name):
                folder = DIST if modules == "dist" else self.with_faulting
                replies = engine(recorded(before, steps), folder)
                self.assertTrue(all(reply["ok"] or reply.get("gauge") == "faulting_gauge" for reply in replies),
                                [reply for reply in replies if not reply["ok"]])
                text = replies[-1]["scenario"]
                lines = text.splitlines()
                at = 0
                for wanted in holds:
                    found = next((index for index in range(at, len(lines)) if re.fullmatch(wanted, lines[index])),
                                 None)
                    self.assertIsNotNone(found, f"{wanted!r} after line {at + 1} of:\n{text[:3000]}")
                    at = found + 1
                for unwanted in lacks:
                    self.assertIsNone(re.search(f"^{unwanted}$", text, re.MULTILINE), f"{unwanted!r} in:\n{text[:3000]}")
                for line, count in counts.items():
                    self.assertEqual(lines.count(line), count, line)
                ran = replay(text, folder, self.folder)
                self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, "", ""), text[:3000])


class RecordedCases(RecordingFolder, unittest.TestCase):
    def test_each_case_records_a_scenario_that_replays(self):
        self.assert_each_records_a_scenario_that_replays(CASES)


class LongFlight(RecordingFolder, unittest.TestCase):
    def test_a_long_flight_records_a_scenario_that_replays(self):
        self.assert_each_records_a_scenario_that_replays([LONG_FLIGHT_CASE])


class RecorderEdges(RecordingFolder, unittest.TestCase):
    def test_a_second_recording_is_refused_while_one_runs_and_loses_no_step(self):
        # Two pages drive one panel: the steps of both go into the one recording, in
        # the order the engine ran them; a second start is refused and changes nothing.
        replies = engine(LOADS + ["recording start", "click velnor 63 17", "recording start", "click mizzel 10 10",
                                  "recording start manual", "drag tarvek 20 25", "recording stop",
                                  "recording scenario"], DIST)
        refusals = [reply for reply in replies if not reply["ok"]]
        self.assertEqual([reply["error"] for reply in refusals],
                         ["a recording is already running (1 steps): stop it first",
                          "a recording is already running (2 steps): stop it first"])
        text = replies[-1]["scenario"]
        steps = [line for line in text.splitlines() if line.split(" ")[0] in ("click", "drag")]
        self.assertEqual(steps, ["click velnor 63 17", "click mizzel 10 10", "drag tarvek 20 25"])
        self.assertIn("expect variable 0x82", text, "still expecting after each step, as it began")

    def test_a_module_that_ends_its_worker_is_a_step_that_faults_and_the_recording_goes_on(self):
        # Run either way: the gauge's worker dies
        # alone, and the recording keeps every step, the fault expected after it.
        killer = os.path.join(FIXTURES, "breaks_by_kills_itself.dll")
        for through_script in (True, False):
            with self.subTest(through_script=through_script):
                replies = engine(["load velnor.gau", f"load {killer} clicker", "recording start",
                                  "click velnor 63 17", "click clicker 5 5", "click velnor 63 17", "recording",
                                  "recording scenario"], DIST, through_script=through_script)
                self.assertEqual((replies[4]["gauge"], replies[4].get("restarted")), ("clicker", None), replies[4])
                state = replies[6]
                self.assertEqual((state["recording"], state["finished"], state["steps"]), (True, False, 3), state)
                replies = engine(["load velnor.gau", f"load {killer} clicker", "recording start",
                                  "click velnor 63 17", "click clicker 5 5", "click velnor 63 17", "recording stop",
                                  "recording scenario"], DIST, through_script=through_script)
                text = replies[7]["scenario"]
                self.assertEqual([line for line in text.splitlines() if line.startswith(("click", "load", "expect fault"))],
                                 ["load velnor.gau", "load breaks_by_kills_itself.dll clicker", "click velnor 63 17",
                                  "click clicker 5 5", "expect fault clicker", "click velnor 63 17"])
        # Replayed, the module ends the run's process as it ended the worker: the
        # run goes on past the fault the next line expects, with the other gauges,
        # and a death the next line does not expect still fails at its line.
        modules = os.path.join(self.folder, "with-killer")
        os.makedirs(modules, exist_ok=True)
        shutil.copy(os.path.join(DIST, "velnor.gau"), modules)
        shutil.copy(killer, modules)
        ran = replay(text, modules, self.folder)
        self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, "", ""), text)
        self.assertRegex(text, r"(?m)^click velnor 63 17\nexpect event 0x10000 0\n(.*\n)*click clicker")
        verbose = subprocess.run([GAUGE_HOST, "run", os.path.join(self.folder, "recorded.scenario"), "--modules",
                                  modules, "--verbose"], capture_output=True, text=True, timeout=600, cwd=self.folder)
        printed = re.findall(r"(?m)^\S*recorded\.scenario:(\d+): ", verbose.stdout)
        commands = [str(number) for number, line in enumerate(text.splitlines(), 1) if not line.startswith("#")]
        self.assertEqual((verbose.returncode, printed), (0, commands),
                         "each command printed once, in order, though the run was tried twice")
        for changed, wanted in (("expect fault clicker", "expect fault velnor"), ("expect fault clicker\n", "")):
            with self.subTest(replayed_with=wanted or "no fault expected"):
                ran = replay(text.replace(changed, wanted, 1), modules, self.folder)
                self.assertEqual(ran.returncode, 1, ran.stderr)
                self.assertRegex(ran.stderr, r"^.*recorded\.scenario:\d+: the host's process died by .*\n$")

    def test_commands_out_of_turn_are_refused_with_what_to_do(self):
        replies = engine(["load mizzel.gau", "recording stop", "recording expect", "recording scenario",
                          "recording start", "recording scenario", "recording stop", "recording scenario ../x",
                          "recording pause"], DIST)
        self.assertEqual([reply.get("error") for reply in replies], [
            None, "no recording is running", "no recording is running", "nothing has been recorded", None,
            "the recording is still running", None,
            "'../x' is not a recording name (letters, digits, '_', '-', '.')",
            "usage: recording [start [manual] | expect | stop | scenario [NAME]]"])

    def test_pictures_at_the_end_are_named_by_the_scenario_and_replay(self):
        [*_, scenario] = engine(LOADS + ["recording start", "click mizzel 10 10", "recording stop",
                                         "recording scenario session-1"], DIST)
        self.assertEqual(sorted(scenario["pictures"]), [f"session-1-{name}.png" for name in sorted(GAUGES)])
        folder = tempfile.mkdtemp(dir=self.folder)
        for file_name, png in scenario["pictures"].items():
            with open(os.path.join(folder, file_name), "wb") as out:
                out.write(base64.b64decode(png))
        self.assertIn("expect picture mizzel session-1-mizzel.png\n", scenario["scenario"])
        ran = replay(scenario["scenario"], DIST, folder)
        self.assertEqual((ran.returncode, ran.stderr), (0, ""))


if __name__ == "__main__":
    test_share.main(verbosity=2)
