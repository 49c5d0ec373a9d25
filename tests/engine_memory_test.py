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


# The leak each test catches: a reset, or a round of lines, that keeps 2 KB or more.
# The four modules' files come to 240 KB, the smallest 9 KB: a reset that kept any
# module's mapping, its file, its decoded bitmaps or the emulator's translation of its
# code would keep far more. (Making every page of a reused mapping writable again cost
# qemu-i386's translations of the code about 58 KB a reset.)
LEAK_KB = 2
# The memory of a fresh engine grows at first (the allocator's arenas, and under
# qemu-i386 the emulator's translations: about 2 MB in a worker), then stays flat for
# thousands of resets. Each test runs batches until one leaves every figure where it
# was, or SETTLING_AT_MOST rounds have run, and then measures MEASURED more. A leak of
# LEAK_KB a round never settles: it grows every batch, so the test measures it after
# those rounds, and it fails there, growing by LEAK_KB * MEASURED less what the heap
# held free already. (Kept by hand, 2.5 KB a reset in each worker and 640 bytes a line
# in the supervisor failed both tests, natively and under qemu-i386.)
SETTLING_BATCH, SETTLING_AT_MOST, MEASURED = 100, 600, 300
# What is measured of each worker: (field of /proc/PID/status, what it is).
WORKER_FIGURES = (("VmRSS", "resident"), ("VmHWM", "peak resident"))


class Memory(unittest.TestCase):
    def engine(self, gauges):
        engine = Engine(self, gauges)
        self.addCleanup(engine.close)
        return engine

    def settle(self, engine, rounds, figures):
        """Runs rounds in batches until a batch leaves every one of figures() (kB)
        where it was, or SETTLING_AT_MOST have run."""
        before = figures()
        for _ in range(SETTLING_AT_MOST // SETTLING_BATCH):
            engine.run_rounds(SETTLING_BATCH, rounds)
            after = figures()
            if after == before:
                return
            before = after

    def assert_grew_less_than_a_leak(self, what, before_kb, after_kb, rounds):
        self.assertLess(after_kb - before_kb, LEAK_KB * rounds,
                        "%s went from %d kB to %d kB over %d rounds" % (what, before_kb, after_kb, rounds))

    def test_supervisor_stays_flat_over_resets_inspects_and_clicks(self):
        # velnor sits at its preferred base; mizzel, which prefers the same one, goes
        # elsewhere: both ways of mapping a module are reloaded on every reset.
        rounds = ["reset", "inspect velnor", "click mizzel 5 5", "frame 5"]
        engine = self.engine(["velnor", "mizzel"])
        resident = lambda: status_kb(engine.process.pid, "VmRSS")
        self.settle(engine, rounds, lambda: [resident()])
        before = resident()
        engine.run_rounds(MEASURED, rounds)
        self.assert_grew_less_than_a_leak("the supervisor's resident memory", before, resident(), MEASURED)

    def test_worker_stays_flat_over_resets_of_every_gauge(self):
        # Each reset drops every gauge's module and maps, binds and starts it again in
        # its worker.
        engine = self.engine(GAUGES)
        workers = engine.worker_pids()
        self.assertEqual(len(workers), len(GAUGES) + 1, "a worker for each gauge and the spare: %s" % workers)
        measured = [(worker, field, what) for worker in workers for field, what in WORKER_FIGURES]
        figures = lambda: [status_kb(worker, field) for worker, field, _ in measured]
        self.settle(engine, ["reset"], figures)
        before = figures()
        engine.run_rounds(MEASURED, ["reset"])
        self.assertEqual(engine.worker_pids(), workers, "no worker was replaced")
        for (worker, _, what), was, now in zip(measured, before, figures()):
            self.assert_grew_less_than_a_leak("worker %d's %s memory" % (worker, what), was, now, MEASURED)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
