"""The engine behind the live page runs for as long as the page is open: its memory
must not grow with use. After a warm-up, 2,000 rounds of reset, inspect, click and
frames must leave its resident memory within a few MB of where it was.

usage: engine_memory_test.py GAUGE_HOST DIST_DIR
"""
import json
import os
import subprocess
import sys
import unittest

GAUGE_HOST, DIST = (os.path.abspath(path) for path in sys.argv[1:3])
WARM_UP_ROUNDS = 100
ROUNDS = 2000
ALLOWED_GROWTH_KB = 4 * 1024
# velnor sits at its preferred base; mizzel, which prefers the same one, goes
# elsewhere: both ways of mapping a module are reloaded on every reset.
ROUND = ["reset", "inspect velnor", "click mizzel 5 5", "frame 5"]


def resident_kb(pid):
    # The launcher execs the host (or qemu running it): this is the engine's process.
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for process %d" % pid)


class Memory(unittest.TestCase):
    def test_resets_inspects_and_clicks_leave_memory_flat(self):
        engine = subprocess.Popen([GAUGE_HOST, "engine", "--modules", DIST], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, bufsize=1)
        try:
            def send(line):
                engine.stdin.write(line + "\n")
                engine.stdin.flush()
                reply = json.loads(engine.stdout.readline())
                self.assertTrue(reply["ok"], (line, reply))

            send("load velnor.gau")
            send("load mizzel.gau")
            for _ in range(WARM_UP_ROUNDS):
                for line in ROUND:
                    send(line)
            before = resident_kb(engine.pid)
            for _ in range(ROUNDS):
                for line in ROUND:
                    send(line)
            after = resident_kb(engine.pid)
            self.assertLess(after - before, ALLOWED_GROWTH_KB,
                            "resident memory went from %d kB to %d kB" % (before, after))
        finally:
            engine.stdin.close()
            engine.wait(timeout=120)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
