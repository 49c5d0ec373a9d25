"""The engine behind the live page runs for as long as the page is open: its memory
must not grow with use, neither the supervisor's nor that of the worker it starts,
the process that maps the modules and runs their code (and, under qemu-i386, holds
the emulator's translation of that code).

usage: engine_memory_test.py GAUGE_HOST DIST_DIR
"""
import json
import os
import subprocess
import sys
import unittest

GAUGE_HOST, DIST = (os.path.abspath(path) for path in sys.argv[1:3])
with open(os.path.join(DIST, "gauges.txt")) as listed:
    GAUGES = listed.read().split()


def status_kb(pid, field):
    """A figure of /proc/PID/status in kB: VmRSS (resident now) or VmHWM (the peak)."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for process %d" % (field, pid))


def children_of(pid):
    children = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as listed:
            children += [int(child) for child in listed.read().split()]
    return children


class Engine:
    """`gauge-host engine` with the given modules loaded. The launcher execs the host
    (or qemu running it): its pid is the supervisor's."""

    def __init__(self, test, gauges):
        self.test = test
        self.process = subprocess.Popen([GAUGE_HOST, "engine", "--modules", DIST], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        for gauge in gauges:
            self.send("load %s.gau" % gauge)

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        reply = json.loads(self.process.stdout.readline())
        self.test.assertTrue(reply["ok"], (line, reply))

    def run_rounds(self, count, lines):
        for _ in range(count):
            for line in lines:
                self.send(line)

    def worker_pids(self):
        # The supervisor's children: a worker for each gauge and the spare.
        return sorted(children_of(self.process.pid))

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=120)
        self.process.stdout.close()


class Memory(unittest.TestCase):
    def engine(self, gauges):
        engine = Engine(self, gauges)
        self.addCleanup(engine.close)
        return engine

    def test_supervisor_stays_flat_over_resets_inspects_and_clicks(self):
        # After a warm-up, 2,000 rounds must leave the supervisor's resident memory
        # within a few MB of where it was. velnor sits at its preferred base; mizzel,
        # which prefers the same one, goes elsewhere: both ways of mapping a module
        # are reloaded on every reset.
        rounds = ["reset", "inspect velnor", "click mizzel 5 5", "frame 5"]
        engine = self.engine(["velnor", "mizzel"])
        engine.run_rounds(100, rounds)
        before = status_kb(engine.process.pid, "VmRSS")
        engine.run_rounds(2000, rounds)
        after = status_kb(engine.process.pid, "VmRSS")
        self.assertLess(after - before, 4 * 1024, "resident memory went from %d kB to %d kB" % (before, after))

    def test_worker_stays_flat_over_resets_of_every_gauge(self):
        # Each reset drops every gauge's module and maps, binds and starts it again in
        # its worker. The four modules' files come to 240 KB, the smallest 9 KB: a reset
        # that kept any module's mapping, its file, its decoded bitmaps or the
        # emulator's translation of its code would add far more than 2 KB, which over
        # 1,000 resets is the 2 MB left for the allocator and the emulator settling.
        # (Making every page of a reused mapping writable again cost qemu-i386's
        # translations of the code about 58 KB a reset.) The worker settles within its
        # first few hundred resets (about 2 MB more, then flat for thousands), so
        # each is measured after those.
        resets, allowed_growth_kb = 1000, 2 * 1024
        engine = self.engine(GAUGES)
        engine.run_rounds(600, ["reset"])
        workers = engine.worker_pids()
        self.assertEqual(len(workers), len(GAUGES) + 1, "a worker for each gauge and the spare: %s" % workers)
        before = {worker: (status_kb(worker, "VmRSS"), status_kb(worker, "VmHWM")) for worker in workers}
        engine.run_rounds(resets, ["reset"])
        self.assertEqual(engine.worker_pids(), workers, "no worker was replaced")
        for worker, (resident_before, peak_before) in before.items():
            resident_after, peak_after = status_kb(worker, "VmRSS"), status_kb(worker, "VmHWM")
            self.assertLess(resident_after - resident_before, allowed_growth_kb,
                            "a worker's resident memory went from %d kB to %d kB over %d resets"
                            % (resident_before, resident_after, resets))
            self.assertLess(peak_after - peak_before, allowed_growth_kb,
                            "a worker's peak resident memory went from %d kB to %d kB over %d resets"
                            % (peak_before, peak_after, resets))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
