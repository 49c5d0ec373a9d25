"""The engine's supervisor decides from what it owns: each gauge runs in a worker
of its own, so a gauge is blamed by the process its module ran in, whatever its
file is called; a worker that dies between commands costs its own gauge only; what
a worker sends that is not its reply is its gauge's fault; the engine run without
its launcher script judges the same; and no process of the
engine outlives it.

usage: engine_supervision_test.py GAUGE_HOST DIST_DIR FIXTURE_DIR
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from engine_processes import plain_program, process_facts, session_processes, wait_for

GAUGE_HOST, DIST, FIXTURES = (os.path.abspath(path) for path in sys.argv[1:4])
EMULATOR_ABORT = "ended with exit status 127 (the emulator stopped: cpu_exec: assertion failed: (cpu == current_cpu))"


def fixture(name):
    return os.path.join(FIXTURES, name + ".dll")


class Engine:
    """An engine in a session of its own, started by its launcher script or, with
    through_script=False, as a plain program."""

    def __init__(self, through_script=True):
        self.stderr = tempfile.TemporaryFile()
        command, environment = ([GAUGE_HOST], os.environ) if through_script else plain_program(GAUGE_HOST)
        self.process = subprocess.Popen(command + ["engine", "--modules", DIST], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.stderr, start_new_session=True,
                                        env=environment)

    def write(self, line):
        self.process.stdin.write(os.fsencode(line) + b"\n")
        self.process.stdin.flush()

    def send(self, *lines):
        """The replies, one a line, parsed."""
        replies = []
        for line in lines:
            self.write(line)
            replies.append(json.loads(self.process.stdout.readline()))
        return replies

    def children(self):
        """The engine's children, oldest first: its gauges' workers and the spare."""
        return sorted(pid for pid in session_processes(self.process.pid) if process_facts(pid)[1] == self.process.pid)

    def close(self):
        """Ends the input; the engine must end with exit 0. Returns its stderr."""
        self.process.stdin.close()
        self.assert_ended(0)
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def assert_ended(self, status):
        if self.process.wait(timeout=300) != status:
            self.stderr.seek(0)
            raise AssertionError(f"the engine ended with {self.process.returncode}: {self.stderr.read()!r}")
        self.process.stdout.close()

    def stderr_so_far(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class EngineTest(unittest.TestCase):
    def engine(self, through_script=True):
        engine = Engine(through_script)
        self.addCleanup(engine.kill)
        return engine


class CulpritsByIdentity(EngineTest):
    """Three gauges end the worker in one frame, each of them in its own way: one from
    a file named like a good gauge's (velnor.gau in another folder), one with a
    250-byte file name, one whose file name is not UTF-8. Each is stopped with its own
    cause, named by its own file; the good gauge named like one of them works on."""

    def setUp(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        os.mkdir(os.path.join(work, "other"))
        self.impostor = os.path.join(work, "other", "velnor.gau")
        self.long_name = "x" * 246 + ".dll"
        self.odd_name = b"\xff\xfe-breaker.dll"
        shutil.copy(fixture("breaks_while_updating_by_emulator_abort"), self.impostor)
        shutil.copy(fixture("breaks_while_updating_by_kills_itself"), os.path.join(work, self.long_name))
        shutil.copy(fixture("breaks_while_updating_by_emulator_abort"), os.path.join(os.fsencode(work), self.odd_name))
        self.work = work

    def test_each_is_stopped_with_its_own_cause_and_the_rest_work_on(self):
        engine = self.engine()
        loads = engine.send("load velnor.gau", f"load {self.impostor} impostor",
                            f"load {self.work}/{self.long_name} long",
                            os.fsdecode(b"load " + os.fsencode(self.work) + b"/" + self.odd_name + b" odd"),
                            f"load {fixture('breaks_by_kills_itself')} clicker", "set 0x56 90")
        self.assertEqual(loads, [{"ok": True}] * 6)
        [frame, panel] = engine.send("frame", "panel")
        self.assertEqual({gauge["name"]: gauge["faulted"] for gauge in panel["gauges"]},
                         {"velnor": False, "impostor": True, "long": True, "odd": True, "clicker": False},
                         f"three gauges stopped in one frame: {frame} {engine.stderr_so_far()}")
        # Each stopped gauge's problem is reported once, by the next command that runs frames.
        reports = [frame] + engine.send("frame", "frame")
        expected = [("impostor", f"{EMULATOR_ABORT} in gauge_update at velnor.gau+0x"),
                    ("long", f"died by SIGKILL (Killed) in gauge_update at {self.long_name}+0x"),
                    ("odd", f"{EMULATOR_ABORT} in gauge_update at \\xFF\\xFE-breaker.dll+0x")]
        for reply, (gauge, cause) in zip(reports, expected):
            with self.subTest(gauge=gauge):
                self.assertEqual((reply["ok"], reply.get("gauge")), (False, gauge), reply)
                self.assertTrue(reply["error"].startswith(f"{gauge}: the engine's worker {cause}"), reply["error"])
        # A fourth, in another command, is handled like the first.
        [calm, clicked, click, panel] = engine.send("frame", "click clicker 5 5", "click velnor 58 10", "panel")
        self.assertEqual(calm, {"ok": True})
        self.assertEqual(clicked.get("gauge"), "clicker", clicked)
        self.assertTrue(clicked["error"].startswith("clicker: the engine's worker died by SIGKILL (Killed) in the "
                                                    "mouse callback at breaks_by_kills_itself.dll+0x"), clicked)
        self.assertEqual(click["events"], [{"id": "0x10000", "value": 0}])
        self.assertEqual([gauge["name"] for gauge in panel["gauges"] if not gauge["faulted"]], ["velnor"])
        self.assertEqual(panel["variables"]["0x56"], 90)
        engine.close()


class BetweenCommands(EngineTest):
    """A click that asks for SIGALRM a second later returns normally: the gauge's
    worker dies while idle. The supervisor knows whose worker that was, so that gauge
    alone is stopped, with a line on stderr, started either way; the next line gets
    its own reply."""

    STOPPED = "gauge-host: alarm: the engine's worker died by SIGALRM (Alarm clock) between commands"

    def test_only_its_gauge_is_stopped_and_the_next_line_gets_its_own_reply(self):
        for through_script in (True, False):
            with self.subTest(through_script=through_script):
                engine = self.engine(through_script)
                replies = engine.send("load velnor.gau", f"load {fixture('breaks_by_alarm_later')} alarm",
                                      "click alarm 5 5")
                self.assertEqual(replies[-1], {"ok": True, "result": 0, "events": []})
                wait_for(lambda: self.STOPPED in engine.stderr_so_far(), "the death between commands")
                [click, refused, panel] = engine.send("click velnor 58 10", "click alarm 5 5", "panel")
                self.assertEqual(click["events"], [{"id": "0x10000", "value": 0}])
                self.assertEqual(refused, {"ok": False, "gauge": "alarm", "error": "alarm has faulted: the engine's "
                                           "worker died by SIGALRM (Alarm clock) between commands"})
                self.assertEqual([(gauge["name"], gauge["faulted"]) for gauge in panel["gauges"]],
                                 [("velnor", False), ("alarm", True)])
                self.assertEqual(engine.close().count(self.STOPPED), 1)


class WithoutSubreaper(EngineTest):
    def test_a_death_refuses_its_line_naming_the_gauge_and_the_rest_work_on(self):
        engine = self.engine(through_script=False)
        [_, _, refused, panel, click] = engine.send(
            "load velnor.gau", f"load {fixture('breaks_by_kills_itself')} clicker", "click clicker 5 5", "panel",
            "click velnor 58 10")
        self.assertEqual((refused["gauge"], refused.get("restarted")), ("clicker", None), refused)
        self.assertTrue(refused["error"].startswith("clicker: the engine's worker died by SIGKILL (Killed) in the mouse "
                                                    "callback at breaks_by_kills_itself.dll+0x"), refused)
        self.assertEqual([(gauge["name"], gauge["faulted"]) for gauge in panel["gauges"]],
                         [("velnor", False), ("clicker", True)])
        self.assertEqual(click["events"], [{"id": "0x10000", "value": 0}])
        engine.close()


class WhatTheWorkerSends(EngineTest):
    def test_a_reply_that_is_not_its_own_is_the_gauges_fault(self):
        engine = self.engine()
        [_, _, forged, click, again, panel] = engine.send(
            "load velnor.gau", f"load {fixture('breaks_by_forges_replies')} forger", "click forger 5 5",
            "click velnor 58 10", "click forger 5 5", "panel")
        self.assertEqual((forged["ok"], forged.get("gauge")), (False, "forger"), forged)
        # The supervisor stops the forger, unless on a slow machine the forger's own
        # writes end its process first (by the file-size limit): either way the
        # forgery is what it is blamed for.
        self.assertTrue(forged["error"].startswith(("forger: the engine's worker was stopped ",
                                                    "forger: the engine's worker died by ")), forged)
        self.assertIn("it sent what is not a reply (a frame of an unknown kind, 82)", forged["error"])
        self.assertEqual(click["events"], [{"id": "0x10000", "value": 0}], "the next line gets its own reply")
        self.assertTrue(again["error"].startswith("forger has faulted: "), again)
        self.assertEqual([gauge["faulted"] for gauge in panel["gauges"]], [False, True])
        engine.close()


class NothingOutlivesTheEngine(EngineTest):
    def test_at_the_end_of_its_input(self):
        engine = self.engine()
        engine.send(f"load {fixture('breaks_by_forks_spinner')} forker", "click forker 5 5")
        session = engine.process.pid
        # The engine, the gauge's worker and the spare: the module's fork was refused.
        self.assertEqual(len(session_processes(session)), 3)
        engine.close()
        wait_for(lambda: not session_processes(session), "the engine's processes to end")

    def test_when_the_engine_is_killed_while_module_code_spins_with_signals_blocked(self):
        engine = self.engine()
        engine.send(f"load {fixture('breaks_by_spins_blocked')} spinner")
        worker = engine.children()[0]
        spent = process_facts(worker)[3]
        engine.write("click spinner 5 5")
        second = os.sysconf("SC_CLK_TCK")
        wait_for(lambda: process_facts(worker)[3] > spent + second, "the worker to spin a second")
        session = engine.process.pid
        os.kill(session, signal.SIGKILL)
        engine.process.wait()
        wait_for(lambda: not session_processes(session), "the engine's processes to end")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
