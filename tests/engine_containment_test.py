"""The engine survives module code that ends, or could end, the process running it:
each such module is loaded beside velnor, framed and clicked; velnor keeps answering
and its picture still changes on a click, and the culprit is marked faulted with one
line (a module that only loads 0 into GS is no culprit: the host takes its own back).
The engine is started as its launcher script starts it.

usage: engine_containment_test.py GAUGE_HOST DIST_DIR FIXTURE_DIR
"""
import json
import os
import subprocess
import sys
import unittest


GAUGE_HOST, DIST, FIXTURES = (os.path.abspath(path) for path in sys.argv[1:4])

# Each way, and whether it stops the gauge.
WAYS = {"breakpoint": True, "interrupt_3": True, "trap_flag": True, "clears_gs": False, "jumps_into_host": True,
        "emulator_abort": True}


def engine(*lines):
    """The replies to the lines and the engine's stderr; it must end with exit 0 at
    EOF, every line of its stdout a JSON object."""
    done = subprocess.run([GAUGE_HOST, "engine", "--modules", DIST], input="\n".join(lines) + "\n",
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()], done.stderr


class ModuleThatEndsItsProcess(unittest.TestCase):
    def test_costs_only_its_own_gauge(self):
        for way, stops in WAYS.items():
            with self.subTest(way=way):
                replies, _ = engine(
                    "load velnor.gau", f"load {FIXTURES}/breaks_by_{way}.dll culprit", "set 0x56 90", "frame",
                    "picture velnor", "click culprit 5 5", "picture velnor", "frame", "click velnor 58 10", "frame",
                    "picture velnor", "panel", "click culprit 5 5")
                (load_velnor, load_culprit, set_heading, frame, before, broken, unchanged, after_frame, click, _,
                 after, panel, again) = replies
                self.assertTrue(all(reply["ok"] for reply in (load_velnor, load_culprit, set_heading, frame, before)))
                if stops:
                    self.assertEqual((broken["ok"], broken.get("gauge")), (False, "culprit"), broken)
                    self.assertNotIn("\n", broken["error"])
                    self.assertTrue(again["error"].startswith("culprit has faulted: "), again)
                else:
                    self.assertTrue(broken["ok"] and again["ok"], (broken, again))
                self.assertEqual(unchanged["png"], before["png"], "velnor is as it was before the culprit's click")
                self.assertEqual(after_frame, {"ok": True}, "the fault is reported once")
                self.assertEqual(click["events"], [{"id": "0x10000", "value": 0}])
                self.assertNotEqual(before["png"], after["png"], "velnor's picture follows the click")
                self.assertEqual([(g["name"], g["faulted"]) for g in panel["gauges"]],
                                 [("velnor", False), ("culprit", stops)])
                self.assertEqual(panel["variables"]["0x56"], 90)

    def test_a_gauge_that_ends_it_while_loading_is_refused_and_the_rest_work(self):
        replies, stderr = engine(f"load {FIXTURES}/breaks_while_installing.dll culprit", "load velnor.gau",
                                 "click velnor 58 10", "panel")
        refused, loaded, click, panel = replies
        self.assertEqual((refused["ok"], refused.get("gauge")), (False, "culprit"))
        self.assertIn("gauge_install at breaks_while_installing.dll+0x", refused["error"])
        self.assertIn("exit status 127", refused["error"])
        self.assertTrue(loaded["ok"] and click["ok"], replies)
        self.assertEqual([g["name"] for g in panel["gauges"]], ["velnor"])
        self.assertNotIn("Bail out!", "".join(json.dumps(reply) for reply in replies[1:]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
