"""Every command and the engine, run confined with the log of refused calls
(GAUGE_HOST_REFUSED_CALLS), refuse the emulator and the host no call they need: the
log names only the calls refused on purpose, which they go on without. The runs are
those tools/syscall-census measures (the four gauges, a script with clicks, drags,
frames, a flight and recordings, validate, bench, the engine with its worker and
standby, the faulting fixtures), with the host run natively where this kernel runs
32-bit programs, and under qemu-i386 where it is installed.

usage: [TEST_SHARE=I/N] refused_calls_test.py DIST FIXTURES TOOLS [TEST]...  (unittest names, to run only those)
(TEST_SHARE: a share of the runs, the same share of each way of running the host, tests/test_share.py)
"""
import os
import re
import sys
import tempfile
import unittest

DIST, FIXTURES, TOOLS = (os.path.abspath(path) for path in sys.argv[1:4])
sys.path.insert(0, os.path.join(TOOLS, "syscall-census"))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import test_share  # noqa: E402
import workload  # noqa: E402

# (ABI, call): why it is refused, and what does without it.
REFUSED_ON_PURPOSE = {
    ("x86-64", "rseq"): "glibc registers restartable sequences at start and runs without them",
    ("i386", "rseq"): "the same in the host run natively",
    ("x86-64", "clone3"): "its flags lie behind a pointer the filter cannot read; glibc falls back to clone",
    ("i386", "clone3"): "the same in the host run natively",
}
LINE = re.compile(r"^refused (x86-64|i386) (call \d+|\w+)\(")


def refusals(log_text):
    """The (ABI, call) of each line, and the lines that are not refusals."""
    calls, strange = [], []
    for line in log_text.splitlines():
        match = LINE.match(line)
        if match:
            calls.append(match.groups())
        else:
            strange.append(line)
    return calls, strange


class RefusedCalls(unittest.TestCase):
    def check_runs(self, emulator):
        with tempfile.TemporaryDirectory() as work:
            environment = workload.environment(emulator)
            for name, argv, standard_input in test_share.dealt(workload.commands(DIST, FIXTURES, work, emulator)):
                with self.subTest(run=name):
                    log = os.path.join(work, "refused-calls")
                    environment["GAUGE_HOST_REFUSED_CALLS"] = log
                    done = workload.run(argv, standard_input, work, environment)
                    self.assertTrue(os.path.exists(log), f"no log: nothing ran confined\n{done.stderr}")
                    with open(log) as file:
                        text = file.read()
                    os.unlink(log)
                    calls, strange = refusals(text)
                    self.assertEqual(strange, [])
                    # Every confined process refuses rseq at its start: the log heard it.
                    self.assertTrue(calls, "the log is empty")
                    needed = sorted({call for call in calls if call not in REFUSED_ON_PURPOSE})
                    self.assertEqual(needed, [], f"calls refused that the list should allow:\n{text}"
                                                 f"stderr: {done.stderr[-2000:]}")

    def test_the_host_as_this_kernel_runs_it(self):
        self.check_runs(None)

    def test_the_host_under_the_emulator(self):
        emulator = workload.emulator_words()
        if not emulator:
            self.skipTest("qemu-i386 is not installed")
        self.check_runs(emulator)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]])
