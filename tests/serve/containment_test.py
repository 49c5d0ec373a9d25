"""The live page survives module code that ends, or could end, the process running
it: served beside velnor, each such module is clicked through the page's API; it is
then shown faulted with its one line (but for one that only loads 0 into GS, which
the host survives), while velnor still answers and its picture follows a click. A
module that ends it while loading does not keep the server from starting.

usage: containment_test.py DIST_DIR FIXTURE_DIR
"""
import json
import os
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

DIST, FIXTURES = (os.path.abspath(path) for path in sys.argv[1:3])
# Each way, and whether it stops the gauge.
WAYS = {"breakpoint": True, "interrupt_3": True, "trap_flag": True, "clears_gs": False, "jumps_into_host": True,
        "emulator_abort": True}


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


class ServedBesideVelnor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        modules = [os.path.join(DIST, "velnor.gau"), os.path.join(FIXTURES, "breaks_while_installing.dll")]
        modules += [os.path.join(FIXTURES, f"breaks_by_{way}.dll") for way in WAYS]
        cls.log = open(os.path.join(os.environ.get("TMPDIR", "/tmp"), f"containment_test_{os.getpid()}.log"), "w+")
        cls.server = subprocess.Popen([os.path.join(DIST, "gauge-host"), "serve", "--port", "0", *modules],
                                      stdout=subprocess.PIPE, stderr=cls.log, text=True)
        line = cls.server.stdout.readline()  # CTest's time-out guards against a hang
        if "http://" not in line:
            cls.server.kill()
            cls.log.seek(0)
            raise RuntimeError(f"the server did not start: {line!r}\n{cls.log.read()}")
        cls.base = line[line.index("http://"):].strip().rstrip("/")

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait()
        cls.log.close()
        os.remove(cls.log.name)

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


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
