"""The live page survives module code that ends, or could end, the process running
it: served beside velnor, each such module is clicked through the page's API; it is
then shown faulted with its one line (but for one that only loads 0 into GS, which
the host survives), while velnor still answers and its picture follows a click. A
module that ends it while loading does not keep the server from starting; one whose
file name is long or not UTF-8 is found by its gauge's name. An engine killed from
outside is reported as the engine's end, no gauge's; an engine the server gives up
on, and the last one when the server stops, leave no process behind.

usage: containment_test.py DIST_DIR FIXTURE_DIR
"""
import asyncio
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

import aiohttp

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from engine_processes import process_facts, session_processes, wait_for  # noqa: E402  (the tests' own helpers)

DIST, FIXTURES = (os.path.abspath(path) for path in sys.argv[1:3])
# Each way, and whether it stops the gauge.
WAYS = {"breakpoint": True, "interrupt_3": True, "trap_flag": True, "clears_gs": False, "jumps_into_host": True,
        "emulator_abort": True}
LONG_NAME = "x" * 246 + ".dll"
ODD_NAME = b"\xff\xfe-breaker.dll"
# The gauges serve names after those files: the stem, cut and with other characters as "_".
LONG_GAUGE, ODD_GAUGE = "x" * 60, "__-breaker"


def request(base, path, body=None):
    """The status and the parsed JSON (or the bytes of a picture) of a request."""
    data = None if body is None else json.dumps(body).encode()
    call = urllib.request.Request(base + path, data=data, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(call) as response:
            payload = response.read()
            status = response.status
            kind = response.headers.get("Content-Type", "")
    except urllib.error.HTTPError as error:
        payload, status, kind = error.read(), error.code, error.headers.get("Content-Type", "")
    return status, json.loads(payload) if "json" in kind else payload


def click(base, gauge, x=5, y=5):
    return request(base, f"/api/gauges/{gauge}/mouse", {"action": "click", "x": x, "y": y})


class Server:
    """gauge-host serve on a free port, its log in a file."""

    def __init__(self, modules, *options):
        self.log = tempfile.TemporaryFile("w+")
        self.process = subprocess.Popen([os.path.join(DIST, "gauge-host"), "serve", "--port", "0", *options, *modules],
                                        stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.process.stdout.readline()  # CTest's time-out guards against a hang
        if "http://" not in line:
            self.process.kill()
            raise RuntimeError(f"the server did not start: {line!r}\n{self.logged()}")
        self.base = line[line.index("http://"):].strip().rstrip("/")

    def engine(self):
        """The engine's process id, which is its session's: the server starts it in one of its own."""
        [engine] = [pid for pid in session_processes_of_children(self.process.pid)]
        return engine

    def stop(self):
        """Stops the server as a service manager would (SIGTERM); returns its log."""
        self.process.terminate()
        self.process.wait(timeout=300)
        return self.logged()

    def logged(self):
        self.log.seek(0)
        return self.log.read()


def session_processes_of_children(parent):
    """The server's children that lead a session of their own: its engines."""
    return [pid for pid in map(int, filter(str.isdigit, os.listdir("/proc")))
            if (facts := process_facts(pid)) and facts[1] == parent and facts[2] == pid and facts[0] != "Z"]


class ServedBesideVelnor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        shutil.copy(os.path.join(FIXTURES, "breaks_by_kills_itself.dll"), os.path.join(cls.work, LONG_NAME))
        shutil.copy(os.path.join(FIXTURES, "breaks_by_kills_itself.dll"), os.path.join(os.fsencode(cls.work), ODD_NAME))
        modules = [os.path.join(DIST, "velnor.gau"), os.path.join(FIXTURES, "breaks_while_installing.dll")]
        modules += [os.path.join(FIXTURES, f"breaks_by_{way}.dll") for way in WAYS]
        modules += [os.path.join(cls.work, LONG_NAME), os.path.join(os.fsencode(cls.work), ODD_NAME)]
        cls.server = Server(modules)
        cls.base = cls.server.base

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.work)

    def gauges(self):
        status, panel = request(self.base, "/api/panel")
        self.assertEqual(status, 200, panel)
        return {gauge["name"]: gauge for gauge in panel["gauges"]}

    def test_a_module_that_ends_it_while_loading_is_shown_with_its_line(self):
        gauge = self.gauges()["breaks_while_installing"]
        self.assertTrue(gauge["faulted"])
        self.assertIn("gauge_install at breaks_while_installing.dll+0x", gauge["error"])
        self.assertNotIn("\n", gauge["error"])

    def test_each_costs_only_its_own_gauge(self):
        for way, stops in WAYS.items():
            name = f"breaks_by_{way}"
            with self.subTest(way=way):
                status, _ = request(self.base, f"/api/gauges/{name}/mouse", {"action": "click", "x": 5, "y": 5})
                gauge = self.gauges()[name]
                self.assertEqual((status >= 400, gauge["faulted"]), (stops, stops), gauge)
                if stops:
                    self.assertIn(f"{name}.dll+0x", gauge["error"])
                    self.assertNotIn("\n", gauge["error"])

                _, before = request(self.base, "/api/gauges/velnor/frame.png")
                status, click = request(self.base, "/api/gauges/velnor/mouse", {"action": "click", "x": 58, "y": 10})
                self.assertEqual((status, click["events"]), (200, [{"id": "0x10000", "value": 0}]))
                _, after = request(self.base, "/api/gauges/velnor/frame.png")
                self.assertNotEqual(before, after, "velnor's picture follows the click")
                self.assertFalse(self.gauges()["velnor"]["faulted"])

    def test_a_gauge_whose_file_name_is_long_or_not_utf8_is_found_by_its_name(self):
        for gauge, file_name in ((LONG_GAUGE, LONG_NAME), (ODD_GAUGE, "\\xFF\\xFE-breaker.dll")):
            with self.subTest(gauge=gauge):
                status, refused = click(self.base, gauge)
                self.assertEqual((status, refused.get("gauge")), (500, gauge), refused)
                self.assertTrue(refused["error"].startswith(f"{gauge}: the engine's worker died by SIGKILL (Killed) in "
                                                            f"the mouse callback at {file_name}+0x"), refused)
                self.assertTrue(self.gauges()[gauge]["faulted"])
        status, reply = click(self.base, "velnor", 58, 10)
        self.assertEqual((status, reply["events"]), (200, [{"id": "0x10000", "value": 0}]))


class EnginesLeaveNothing(unittest.TestCase):
    """Module code that spins with every signal blocked, and a process it started that
    does the same: neither outlives the engine the server gave up on, nor the server."""

    MODULES = [os.path.join(DIST, "velnor.gau"), os.path.join(FIXTURES, "breaks_by_forks_spinner.dll"),
               os.path.join(FIXTURES, "breaks_by_spins_blocked.dll")]

    def start(self, *options):
        server = Server(self.MODULES, *options)
        self.addCleanup(lambda: server.process.poll() is None and server.stop())
        return server

    def start_spinners(self, server):
        """The engine's session, with a process the module started spinning in it."""
        engine = server.engine()
        status, _ = click(server.base, "breaks_by_forks_spinner")
        self.assertEqual(status, 200)
        self.assertGreater(len(session_processes(engine)), 3, "the engine, a worker for each gauge and the spare")
        return engine

    def test_an_engine_given_up_on_and_the_last_one_at_the_stop(self):
        server = self.start("--timeout", "3")
        engine = self.start_spinners(server)
        status, refused = click(server.base, "breaks_by_spins_blocked")
        self.assertEqual(status, 503, refused)
        self.assertIn("the engine stopped answering", refused["error"])
        self.assertNotIn("gauge", refused, "the engine's end is its own")
        wait_for(lambda: not session_processes(engine), "the processes of the engine given up on to end")

        status, panel = request(server.base, "/api/reset", {})
        self.assertEqual((status, panel["engine"]["running"]), (200, True))
        engine = self.start_spinners(server)
        asyncio.run(self.stop_while_a_page_watches_and_a_click_spins(server))
        wait_for(lambda: not session_processes(engine), "the last engine's processes to end")
        log = server.logged()
        for unwanted in ("Traceback", "Task exception was never retrieved"):
            self.assertNotIn(unwanted, log)

    async def stop_while_a_page_watches_and_a_click_spins(self, server):
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(server.base + "/api/live", headers={"Origin": server.base}) as page:
                await page.receive()  # the pictures as they are
                await page.receive()  # a tick of the live feed, which now runs
                spinning, _ = spin(server)
                await asyncio.to_thread(server.stop)
                spinning.join()

    def test_a_killed_engine_is_reported_as_its_own_end(self):
        server = self.start()
        engine = server.engine()
        spinning, answers = spin(server)
        os.kill(engine, signal.SIGKILL)
        spinning.join()
        [(status, refused)] = answers
        self.assertEqual(status, 503, refused)
        self.assertNotIn("gauge", refused)
        self.assertIn("the engine ended (killed by signal 9) during 'click breaks_by_spins_blocked 5 5'",
                      refused["error"])
        status, panel = request(server.base, "/api/panel")
        self.assertEqual((panel["engine"]["running"], "gauge" in panel["engine"]), (False, False))
        self.assertFalse(any(gauge["faulted"] for gauge in panel["gauges"]), "no gauge is blamed")
        wait_for(lambda: not session_processes(engine), "the killed engine's processes to end")


def spin(server):
    """Clicks the gauge whose mouse callback spins with every signal blocked, and
    returns once its worker (one of the engine's children) has spun a second: the
    thread making the request, and the list its (status, reply) is put in."""
    engine = server.engine()
    workers = [pid for pid in session_processes(engine) if process_facts(pid)[1] == engine]
    spent = {worker: process_facts(worker)[3] for worker in workers}
    answers = []

    def make_request():
        try:
            answers.append(click(server.base, "breaks_by_spins_blocked"))
        except OSError as error:  # the server stopped before it answered
            answers.append((None, str(error)))

    spinning = threading.Thread(target=make_request)
    spinning.start()
    second = os.sysconf("SC_CLK_TCK")
    wait_for(lambda: any((process_facts(worker) or (0, 0, 0, spent[worker] + second))[3] >= spent[worker] + second
                         for worker in workers), "the click's module code to spin")
    return spinning, answers

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
