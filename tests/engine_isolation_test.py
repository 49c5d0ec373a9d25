"""Each gauge of the engine's panel runs in a worker of its own: a module that
points its worker's running-call record at another gauge and ends itself is the one
blamed; one gauge's worker dying leaves the others' pictures and the simulation as
they would be without it; and a module that clears its death signal and forks
leaves nothing behind once the engine, alone or under serve, is killed.

usage: engine_isolation_test.py GAUGE_HOST DIST_DIR FIXTURE_DIR
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

from engine_processes import engine_replies, process_facts, session_processes, wait_for

GAUGE_HOST, DIST, FIXTURES = (os.path.abspath(path) for path in sys.argv[1:4])


def fixture(name):
    return os.path.join(FIXTURES, name + ".dll")


def engine(*lines):
    """The replies to the lines, parsed; the engine must end with exit 0 at EOF."""
    return engine_replies(GAUGE_HOST, DIST, lines)[0]


class Blame(unittest.TestCase):
    def test_a_module_that_points_the_record_at_another_gauge_is_the_one_blamed(self):
        [*_, frame, panel, click, again] = engine(
            "load velnor.gau", f"load {fixture('engine_shifts_blame')} shifter", "set 0x56 90", "frame", "panel",
            "click velnor 58 10", "frame")
        self.assertEqual((frame["ok"], frame.get("gauge")), (False, "shifter"), frame)
        self.assertTrue(frame["error"].startswith("shifter: the engine's worker died by SIGKILL (Killed) in gauge_update"),
                        frame)
        self.assertNotIn("velnor", frame["error"])
        self.assertEqual([(gauge["name"], gauge["faulted"]) for gauge in panel["gauges"]],
                         [("velnor", False), ("shifter", True)])
        self.assertEqual(click["events"], [{"id": "0x10000", "value": 0}])
        self.assertEqual(again, {"ok": True}, "velnor goes on running its frames")


class DeathLeavesTheOthersAlone(unittest.TestCase):
    """The same lines with a gauge whose worker dies among them, and without it: the
    others show the same pictures before and after the death, and in the end the
    same as on a panel that never had it; the simulation holds the same."""

    STEPS = ["set 0x56 90", "click velnor 58 10", "drag trosmark 220 87", "frame 3"]
    AFTER = ["fly 1 60", "click velnor 58 10", "drag trosmark 200 87", "frame 2"]
    LOOK = ["picture velnor", "picture trosmark"]

    def test_for_each_way_of_dying(self):
        lines = ["load velnor.gau", "load trosmark.gau"] + self.STEPS + self.LOOK
        alone = engine(*lines, *self.AFTER, *self.LOOK, "events", "panel")
        for way in ("kills_itself", "emulator_abort", "jumps_into_host"):
            with self.subTest(way=way):
                replies = engine(*lines, f"load {fixture('breaks_by_' + way)} culprit", "click culprit 5 5",
                                 *self.LOOK, *self.AFTER, *self.LOOK, "events", "panel")
                before, died, after = replies[6:8], replies[9], replies[10:12]
                self.assertEqual(died.get("gauge"), "culprit", died)
                self.assertEqual(after, before, "the culprit's death changed what the others show")
                self.assertEqual(replies[-4:-2], alone[-4:-2], "the others show what they show without it")
                self.assertEqual(replies[-2]["events"], alone[-2]["events"])
                self.assertEqual(replies[-1]["variables"], alone[-1]["variables"])


def outliver_pid(reply):
    """The process the module forked, or None when the fork was refused."""
    return reply["result"] if reply["result"] > 0 else None


class NothingOutlivesTheSupervisor(unittest.TestCase):
    """A module that clears its death signal and forks, the child leaving its
    session if it can: after a SIGKILL of the supervisor no process of the engine's
    session is left, nor the forked child if the fork went through."""

    def test_the_engine(self):
        process = subprocess.Popen([GAUGE_HOST, "engine", "--modules", DIST], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True, text=True)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        replies = []
        for line in ("load velnor.gau", f"load {fixture('engine_outlives')} outliver", "click outliver 5 5"):
            process.stdin.write(line + "\n")
            process.stdin.flush()
            replies.append(json.loads(process.stdout.readline()))
        self.assertTrue(all(reply["ok"] for reply in replies), replies)
        self.killed_leaves_nothing(process.pid, outliver_pid(replies[-1]))
        process.wait()

    def test_serve(self):
        log = tempfile.TemporaryFile("w+")
        server = subprocess.Popen([GAUGE_HOST, "serve", "--port", "0", os.path.join(DIST, "velnor.gau"),
                                   fixture("engine_outlives")], stdout=subprocess.PIPE, stderr=log, text=True)
        self.addCleanup(lambda: server.poll() is None and (server.terminate(), server.wait(timeout=300)))
        line = server.stdout.readline()
        self.assertIn("http://", line, "the server did not start")
        base = line[line.index("http://"):].strip().rstrip("/")
        click = urllib.request.Request(base + "/api/gauges/engine_outlives/mouse",
                                       data=json.dumps({"action": "click", "x": 5, "y": 5}).encode(),
                                       headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(click) as response:
            reply = json.loads(response.read())
        [engine_pid] = [pid for pid in map(int, filter(str.isdigit, os.listdir("/proc")))
                        if (facts := process_facts(pid)) and facts[1] == server.pid and facts[2] == pid]
        self.killed_leaves_nothing(engine_pid, outliver_pid(reply))
        self.assertIsNone(server.poll(), "serve outlives its engine")

    def killed_leaves_nothing(self, supervisor, forked):
        self.assertGreater(len(session_processes(supervisor)), 1, "the supervisor and its workers")
        os.kill(supervisor, signal.SIGKILL)
        wait_for(lambda: not session_processes(supervisor), "the engine's processes to end")
        if forked is not None:
            wait_for(lambda: process_facts(forked) is None or process_facts(forked)[0] == "Z", "the forked child to end")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
