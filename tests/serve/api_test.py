#!/usr/bin/python3
"""The serving front end's API against a fake engine (fake_engine.py): each
endpoint, refused input, module faults, and an engine that dies or hangs."""

import asyncio
import base64
import http.client
import json
import os
import socket
import subprocess
import tempfile
import time
import unittest

import aiohttp

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "..", "host", "serve", "server.py")
FAKE_ENGINE = os.path.join(HERE, "fake_engine.py")
STAND_IN_BUILD = os.path.join(HERE, "stand_in_build.py")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
HANG_GUARD_SECONDS = 120  # only turns a hang into a failure; the machine may be very busy


class Server:
    """server.py on a free loopback port, driving the fake engine with modules
    named after the misbehaviour wanted (see fake_engine.py)."""

    def __init__(self, module_names, *extra):
        self.directory = tempfile.TemporaryDirectory()
        modules = []
        for name in module_names:
            path = os.path.join(self.directory.name, name + ".gau")
            with open(path, "w") as module:
                module.write("fake")
            modules.append(path)
        self.log_path = os.path.join(self.directory.name, "server.log")
        self.journal_path = os.path.join(self.directory.name, "engine-lines.log")
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(
                ["/usr/bin/python3", SERVER, "--engine", FAKE_ENGINE, "--port", "0", *extra, *modules],
                stdout=subprocess.PIPE, stderr=log, text=True,
                env=dict(os.environ, FAKE_ENGINE_JOURNAL=self.journal_path))
        line = self.process.stdout.readline()
        if "http://127.0.0.1:" not in line:
            log = self.log()
            self.stop()
            raise RuntimeError(f"server did not start: {line!r} {log!r}")
        self.port = int(line.rsplit(":", 1)[1].strip("/\n"))
        self.host = f"127.0.0.1:{self.port}"

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.directory.cleanup()

    def log(self):
        """What the server has written to its stderr so far."""
        with open(self.log_path) as log:
            return log.read()

    def engine_lines(self):
        """Every line the fake engines of this server have read so far."""
        try:
            with open(self.journal_path) as journal:
                return journal.read().splitlines()
        except FileNotFoundError:
            return []

    def connect(self, source="127.0.0.1"):
        """A raw connection from a loopback address of choice."""
        return socket.create_connection(("127.0.0.1", self.port), timeout=HANG_GUARD_SECONDS,
                                        source_address=(source, 0))

    def exchange(self, data, source="127.0.0.1"):
        """Sends raw bytes and reads until the server closes the connection:
        [(status, headers, body)] of each response on the way."""
        with self.connect(source) as connection:
            connection.sendall(data)
            received = b""
            while chunk := connection.recv(65536):
                received += chunk
        return parse_responses(received)

    def request(self, method, path, body=None, headers=None):
        """(status, parsed JSON or raw bytes, response headers)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=HANG_GUARD_SECONDS)
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        connection.request(method, path, body=body, headers={"Host": self.host, **(headers or {})})
        response = connection.getresponse()
        data = response.read()
        connection.close()
        if response.getheader("Content-Type", "").startswith("application/json"):
            data = json.loads(data)
        return response.status, data, response


def read_response(connection):
    """One whole response from a kept-alive connection: (status, headers, body)."""
    received = b""
    while b"\r\n\r\n" not in received:
        chunk = connection.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed before a whole response head: {received!r}")
        received += chunk
    head, body = received.split(b"\r\n\r\n", 1)
    status, headers = parse_head(head)
    while len(body) < int(headers.get("content-length", "0")):
        chunk = connection.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed before a whole response body: {received!r}")
        body += chunk
    return status, headers, body


def parse_head(head):
    status_line, *header_lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in header_lines:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(status_line.split()[1]), headers


def parse_responses(received):
    responses = []
    while received:
        head, _, rest = received.partition(b"\r\n\r\n")
        status, headers = parse_head(head)
        length = int(headers.get("content-length", "0"))
        responses.append((status, headers, rest[:length]))
        received = rest[length:]
    return responses


class ServedPanel(unittest.TestCase):
    """Well-behaved gauges, a gauge whose click is a module fault, one that fails to load."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(["good", "other", "faulting", "broken", "deadly"])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def picture(self, name):
        status, data, response = self.server.request("GET", f"/api/gauges/{name}/frame.png")
        self.assertEqual(status, 200)
        self.assertEqual(response.getheader("Content-Type"), "image/png")
        self.assertTrue(data.startswith(PNG_SIGNATURE))
        return data

    def test_panel_lists_gauges_areas_variables_and_load_failures(self):
        status, panel, _ = self.server.request("GET", "/api/panel")
        self.assertEqual(status, 200)
        gauges = {gauge["name"]: gauge for gauge in panel["gauges"]}
        self.assertEqual((gauges["good"]["width"], gauges["good"]["height"]), (40, 30))
        self.assertEqual(gauges["good"]["mouse_areas"][0]["css_cursor"], "pointer", "the cursor the engine names")
        self.assertEqual(panel["frame_rate"], 20, "the engine's frame rate")
        self.assertFalse(gauges["good"]["faulted"])
        self.assertTrue(gauges["broken"]["faulted"])
        self.assertIn("not a gauge module", gauges["broken"]["error"])
        self.assertTrue(gauges["deadly"]["faulted"], "a module that ends the engine is shown failed")
        self.assertIn("engine ended (exit status 4)", gauges["deadly"]["error"])
        self.assertIn("dying while loading on purpose", gauges["deadly"]["error"])
        self.assertIn("0x56", panel["variables"])
        self.assertEqual(gauges["good"]["variables"], ["0x56", "0x80"], "each gauge's tokens in its own order")
        self.assertEqual(panel["simulation"]["ranges"]["0x80"]["highest"], 16384, "the engine's units and ranges")
        self.assertEqual(panel["panel_colour"], [1, 2, 3], "the colour the engine draws the gauges on")
        self.assertTrue(panel["engine"]["running"])

    def test_page_and_its_files_are_served(self):
        for path, kind in [("/", "text/html"), ("/app.js", "text/javascript"), ("/style.css", "text/css")]:
            with self.subTest(path=path):
                status, data, response = self.server.request("GET", path)
                self.assertEqual(status, 200)
                self.assertTrue(response.getheader("Content-Type").startswith(kind))
                self.assertGreater(len(data), 100)

    def test_click_sends_events_and_changes_the_picture(self):
        before = self.picture("good")
        status, reply, _ = self.server.request("POST", "/api/gauges/good/mouse", {"action": "click", "x": 3, "y": 7})
        self.assertEqual((status, reply), (200, {"result": 1, "events": [{"id": "0x10000", "value": 7}]}))
        self.assertNotEqual(self.picture("good"), before)
        status, log, _ = self.server.request("GET", "/api/events")
        self.assertEqual(status, 200)
        self.assertIn({"id": "0x10000", "value": 7}, log["events"])

    def test_drag_and_a_point_outside_every_area(self):
        cases = [("drag", 5, 5, 1), ("click", 39, 29, None)]
        for action, x, y, result in cases:
            with self.subTest(action=action, x=x, y=y):
                status, reply, _ = self.server.request("POST", "/api/gauges/other/mouse",
                                                       {"action": action, "x": x, "y": y})
                self.assertEqual(status, 200)
                self.assertEqual(reply["result"], result)

    def test_variables_and_flying_reach_the_engine(self):
        status, reply, _ = self.server.request("POST", "/api/variables", {"0x56": 90.5, "0xA3": 16384})
        self.assertEqual(status, 200)
        self.assertEqual(reply["variables"]["0x56"], 90.5)
        self.assertEqual(reply["variables"]["0xA3"], 16384.0)
        status, reply, _ = self.server.request("POST", "/api/fly", {"seconds": 2, "knots": 100.5})
        self.assertEqual(status, 200)
        self.assertGreater(reply["variables"]["0x47"], 0)

    def test_inspect(self):
        status, reply, _ = self.server.request("GET", "/api/gauges/good/inspect")
        self.assertEqual(status, 200)
        self.assertIn("elements", reply["inspect"])

    def test_bad_requests_are_refused_with_a_reason_and_the_server_keeps_serving(self):
        mouse = "/api/gauges/good/mouse"
        cases = [
            # method, path, body, extra headers, status, words in the message
            ("POST", mouse, "{not json", {}, 400, "not valid JSON"),
            ("POST", mouse, [1, 2], {}, 400, "JSON object"),
            ("POST", mouse, {"x": 1, "y": 1}, {}, 400, "'action' is missing"),
            ("POST", mouse, {"action": "hover", "x": 1, "y": 1}, {}, 400, "'action'"),
            ("POST", mouse, {"action": "click", "x": "1", "y": 1}, {}, 400, "'x' must be an integer"),
            ("POST", mouse, {"action": "click", "x": True, "y": 1}, {}, 400, "'x'"),
            ("POST", mouse, {"action": "click", "x": 1.5, "y": 1}, {}, 400, "'x'"),
            ("POST", mouse, {"action": "click", "x": 40, "y": 1}, {}, 400, "'x' must be an integer from 0 to 39"),
            ("POST", mouse, {"action": "click", "x": 1, "y": -1}, {}, 400, "'y'"),
            ("POST", mouse, {"action": "click", "x": 1, "y": 30}, {}, 400, "'y'"),
            ("POST", "/api/gauges/nosuch/mouse", {"action": "click", "x": 1, "y": 1}, {}, 404, "no gauge named"),
            ("GET", "/api/gauges/nosuch/frame.png", None, {}, 404, "no gauge named"),
            ("GET", "/api/gauges/..%2F..%2Fetc%2Fpasswd/frame.png", None, {}, 404, "no gauge named"),
            ("POST", "/api/variables", {"86": 1}, {}, 400, "'86' is not a variable token"),
            ("POST", "/api/variables", {"0x1FFFFFFFF": 1}, {}, 400, "not a variable token"),
            ("POST", "/api/variables", {"0x56": "90"}, {}, 400, "'0x56' must be a finite number"),
            ("POST", "/api/variables", '{"0x56": NaN}', {}, 400, "finite number"),
            ("POST", "/api/variables", '{"0x56": 1' + "0" * 400 + "}", {}, 400, "finite number"),
            ("POST", "/api/variables", "[" * 10000, {}, 400, "not valid JSON"),
            ("POST", "/api/variables", {}, {}, 400, "at least one variable"),
            ("POST", "/api/fly", {"seconds": 0, "knots": 100}, {}, 400, "'seconds'"),
            ("POST", "/api/fly", {"seconds": 61, "knots": 100}, {}, 400, "at most 60"),
            ("POST", "/api/fly", {"seconds": 1, "knots": -5}, {}, 400, "'knots'"),
            ("POST", "/api/fly", {"seconds": 1}, {}, 400, "'knots' is missing"),
            ("POST", mouse, {"action": "click", "x": 1, "y": 1, "pad": "x" * 20000}, {}, 413, "larger than"),
            ("GET", "/api/panel", None, {"Host": "evil.example:80"}, 403, "Host 'evil.example:80'"),
            ("GET", "/api/panel", None, {"Host": "127.0.0.1:1"}, 403, "is not this server"),
            ("POST", "/api/reset", None, {"Origin": "http://evil.example"}, 403, "Origin 'http://evil.example'"),
            ("GET", "/api/panel", None, {"Origin": "null"}, 403, "Origin 'null'"),
            ("GET", "/api/nothing", None, {}, 404, "Not Found"),
            ("GET", "/api/fly", None, {}, 405, "Not Allowed"),
        ]
        for method, path, body, headers, status, message in cases:
            with self.subTest(method=method, path=path, body=str(body)[:60], headers=headers):
                got_status, reply, _ = self.server.request(method, path, body, headers)
                self.assertEqual(got_status, status)
                self.assertIn(message, reply["error"])
        status, _, _ = self.server.request("GET", "/api/panel", headers={"Origin": f"http://{self.server.host}"})
        self.assertEqual(status, 200)

    def test_body_limit_is_16_KiB_inclusive(self):
        for size, status in [(16383, 200), (16384, 200), (16385, 413)]:
            with self.subTest(size=size):
                body = '{"0x56": 1' + " " * (size - 11) + "}"
                self.assertEqual(len(body), size)
                got_status, _, _ = self.server.request("POST", "/api/variables", body)
                self.assertEqual(got_status, status)

    def raw_request(self, target, *headers, method="GET"):
        lines = [f"{method} {target} HTTP/1.1", f"Host: {self.server.host}", *headers, "Connection: close"]
        return ("\r\n".join(lines) + "\r\n\r\n").encode()

    def test_ambiguous_requests_are_refused(self):
        own = f"http://{self.server.host}"
        upgrade = ("Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==")
        cases = [
            # target, extra headers, method, status, words in the message
            ("/api/panel", (f"Origin: {own}", "Origin: http://evil.example"), "GET", 403, "more than one Origin"),
            ("/api/reset", ("Origin: http://evil.example", f"Origin: {own}"), "POST", 403, "more than one Origin"),
            ("/api/panel", (f"Host: {self.server.host}",), "GET", 400, "Duplicate 'Host' header"),
            ("http://evil.example/api/panel", (), "GET", 400, "is not a path on this server"),
            (f"{own}/api/panel", (), "GET", 400, "is not a path on this server"),
            ("//evil.example/api/panel", (), "GET", 400, "is not a path on this server"),
            ("evil.example:443", (), "CONNECT", 400, "is not a path on this server"),
            ("/api/live", (*upgrade, "Sec-WebSocket-Version: 8"), "GET", 426, "version 13"),
            ("/api/live", (*upgrade, "Sec-WebSocket-Version: 13", "Sec-WebSocket-Version: 8"), "GET", 426,
             "version 13"),
        ]
        for target, headers, method, status, message in cases:
            with self.subTest(target=target, headers=headers):
                [(got_status, got_headers, body)] = self.server.exchange(self.raw_request(target, *headers,
                                                                                          method=method))
                self.assertEqual(got_status, status)
                self.assertIn(message, body.decode())
                if status == 426:
                    self.assertEqual(got_headers["sec-websocket-version"], "13")
        status, _, _ = self.server.request("GET", "/api/panel")
        self.assertEqual(status, 200)

    def test_malformed_requests_cost_one_log_line_each(self):
        cases = [b"garbage\r\n\r\n",
                 b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(32)) + b"\r\n\r\n",
                 b"GET /api/panel HTTP/1.1\r\nHost: " + b"x" * 9000 + b"\r\n\r\n",
                 b"GET /api/panel HTTP/1.1\r\nBad Header\r\n\r\n"]
        for data in cases:
            with self.subTest(data=data[:30]):
                before = self.server.log().splitlines()
                [(status, _, _)] = self.server.exchange(data)
                self.assertEqual(status, 400)
                new_lines = self.server.log().splitlines()[len(before):]
                self.assertEqual(len(new_lines), 1, new_lines)
                self.assertIn("malformed request", new_lines[0])
                self.assertTrue(new_lines[0].isprintable(), new_lines[0])
        self.assertNotIn("Traceback", self.server.log())

    def test_module_fault_marks_only_that_gauge(self):
        click = {"action": "click", "x": 1, "y": 1}
        status, reply, _ = self.server.request("POST", "/api/gauges/faulting/mouse", click)
        self.assertEqual(status, 500)
        self.assertEqual(reply["gauge"], "faulting")
        self.assertIn("illegal instruction", reply["error"])
        status, reply, _ = self.server.request("POST", "/api/gauges/faulting/mouse", click)
        self.assertEqual(status, 409)
        self.assertIn("reset", reply["error"])
        _, panel, _ = self.server.request("GET", "/api/panel")
        faulted = {gauge["name"]: gauge["faulted"] for gauge in panel["gauges"]}
        self.assertEqual(faulted, {"good": False, "other": False, "faulting": True, "broken": True, "deadly": True})
        status, _, _ = self.server.request("POST", "/api/gauges/good/mouse", click)
        self.assertEqual(status, 200)
        status, panel, _ = self.server.request("POST", "/api/reset")
        self.assertEqual(status, 200)
        faulted = {gauge["name"]: gauge["faulted"] for gauge in panel["gauges"]}
        self.assertFalse(faulted["faulting"], "a reset loads the module afresh")
        status, _, _ = self.server.request("POST", "/api/gauges/faulting/mouse", click)
        self.assertEqual(status, 500)

    def test_live_feed_pushes_pictures_and_events(self):
        asyncio.run(self.watch_live_feed())

    async def watch_live_feed(self):
        url = f"http://{self.server.host}/api/live"
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(url, timeout=30) as socket:
                first = await socket.receive_json(timeout=30)
                self.assertEqual(first["type"], "tick")
                await asyncio.get_running_loop().run_in_executor(
                    None, self.server.request, "POST", "/api/gauges/other/mouse", {"action": "click", "x": 2, "y": 4})
                seen_picture = seen_events = False
                deadline = time.monotonic() + 30
                while not (seen_picture and seen_events) and time.monotonic() < deadline:
                    message = await socket.receive_json(timeout=30)
                    if message["type"] == "tick" and "other" in message["pictures"]:
                        seen_picture = base64.b64decode(message["pictures"]["other"]).startswith(PNG_SIGNATURE)
                    if message["type"] == "events":
                        seen_events = {"id": "0x10000", "value": 4} in message["events"]
                self.assertTrue(seen_picture, "no new picture of 'other' after a click")
                self.assertTrue(seen_events, "the click's event was not pushed")
            with self.assertRaises(aiohttp.WSServerHandshakeError) as refused:
                await session.ws_connect(url, headers={"Origin": "http://evil.example"})
            self.assertEqual(refused.exception.status, 403)


class FailingEngine(unittest.TestCase):
    """An engine that dies, and one that stops answering: the API says what happened
    during which command, blames no gauge for the engine's own end (the engine names
    a gauge when one is to blame), and a reset brings a fresh engine."""

    def test_engine_that_ends_and_engine_that_hangs(self):
        cases = [("crash", "engine ended (exit status 3)", "crashing on purpose"),
                 ("hang", "stopped answering", "no reply within 2 s")]
        for module, what, detail in cases:
            with self.subTest(module=module):
                server = Server(["good", module], "--timeout", "2")
                try:
                    self.check_failure_and_recovery(server, module, what, detail)
                finally:
                    server.stop()

    def check_failure_and_recovery(self, server, module, what, detail):
        click = {"action": "click", "x": 1, "y": 1}
        status, reply, _ = server.request("POST", f"/api/gauges/{module}/mouse", click)
        self.assertEqual(status, 503)
        self.assertNotIn("gauge", reply)
        self.assertIn(what, reply["error"])
        self.assertIn(f"'click {module} 1 1'", reply["error"])
        self.assertIn(detail, reply["error"])
        status, reply, _ = server.request("POST", "/api/gauges/good/mouse", click)
        self.assertEqual(status, 503)
        self.assertIn(what, reply["error"])
        status, panel, _ = server.request("GET", "/api/panel")
        self.assertEqual(status, 200)
        self.assertFalse(panel["engine"]["running"])
        self.assertNotIn("gauge", panel["engine"])
        self.assertFalse(panel["gauges"][1]["faulted"], "the engine's end is not the gauge's fault")
        self.assertEqual(len(panel["gauges"]), 2)
        status, panel, _ = server.request("POST", "/api/reset")
        self.assertEqual(status, 200)
        self.assertTrue(panel["engine"]["running"])
        status, reply, _ = server.request("POST", "/api/gauges/good/mouse", click)
        self.assertEqual((status, reply["result"]), (200, 1))


class ConnectionBounds(unittest.TestCase):
    """Slow, idle and surplus connections are closed; the server keeps serving."""

    def test_slow_and_idle_connections_are_closed(self):
        server = Server(["good"], "--header-timeout", "1", "--body-timeout", "1", "--idle-timeout", "1")
        try:
            host = f"Host: {server.host}\r\n".encode()
            cases = [
                # what the client sends and then stops, the statuses it gets before the server closes
                ("nothing", b"", [408]),
                ("half a head", b"GET /api/panel HTTP/1.1\r\n" + host + b"User-Ag", [408]),
                ("half a body", b"POST /api/variables HTTP/1.1\r\n" + host +
                 b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"0x56\"", [408]),
                ("a request, then silence", b"GET /api/panel HTTP/1.1\r\n" + host + b"\r\n", [200]),
                ("a request, then half a head", b"GET /api/panel HTTP/1.1\r\n" + host + b"\r\nGET /api/pa",
                 [200]),
            ]
            for what, data, statuses in cases:
                with self.subTest(what=what):
                    responses = server.exchange(data)  # returns once the server closes the connection
                    self.assertEqual([status for status, _, _ in responses], statuses)
            # What happened to the half-sent head: the server closed the connection for it.
            self.assertIn("connection closed: no complete request head", server.log())
            status, _, _ = server.request("GET", "/api/panel")
            self.assertEqual(status, 200)
        finally:
            server.stop()

    def test_connections_beyond_the_bounds_are_refused(self):
        server = Server(["good"], "--max-connections", "3", "--max-connections-per-client", "2")
        request = f"GET /api/panel HTTP/1.1\r\nHost: {server.host}\r\n".encode()
        kept_alive, closing = request + b"\r\n", request + b"Connection: close\r\n\r\n"
        held = []

        def hold(source):
            """A connection that is served and kept alive."""
            connection = server.connect(source)
            held.append(connection)
            connection.sendall(kept_alive)
            return read_response(connection)[0]

        try:
            cases = [
                # client address, status of its new connection, words in a refusal
                ("127.0.0.1", 200, None),
                ("127.0.0.1", 200, None),
                ("127.0.0.1", 503, "at most 2 connections from one client"),
                ("127.0.0.2", 200, None),
                ("127.0.0.3", 503, "at most 3 connections at once"),
            ]
            for source, status, message in cases:
                with self.subTest(source=source, status=status):
                    if message is None:
                        self.assertEqual(hold(source), status)
                        continue
                    [(got_status, _, body)] = server.exchange(closing, source)
                    self.assertEqual(got_status, status)
                    self.assertIn(message, json.loads(body)["error"])
            held.pop(0).close()
            # The closed connection's place is free again once the server has seen it go.
            statuses = []
            while len(statuses) < HANG_GUARD_SECONDS * 10 and 200 not in statuses:
                statuses.append(server.exchange(closing)[0][0])
                time.sleep(0.1)
            self.assertIn(200, statuses)
        finally:
            for connection in held:
                connection.close()
            server.stop()


def scratch_dist(directory, listing, modules=()):
    """A folder like the build's dist/: its gauge list (None: none) and fake modules."""
    os.makedirs(directory, exist_ok=True)
    if listing is not None:
        with open(os.path.join(directory, "gauges.txt"), "w") as gauges:
            gauges.write(listing)
    for name in modules:
        with open(os.path.join(directory, name + ".gau"), "w") as module:
            module.write("fake")
    return directory


def write_file(path, text):
    """Writes TEXT whole, in one step: a watcher never sees half of it."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".partial", "w") as partial:
        partial.write(text)
    os.replace(path + ".partial", path)


def scratch_source_tree(root, gauges=("good", "other"), configured=True):
    """A source tree whose build is stand_in_build.py: gauges/NAME/module.txt,
    framework/, dist/NAME.gau built, and build/CMakeCache.txt when configured."""
    for name in gauges:
        write_file(os.path.join(root, "gauges", name, "module.txt"), f"{name} 1")
        write_file(os.path.join(root, "dist", name + ".gau"), f"{name} 1")
    write_file(os.path.join(root, "framework", "shared.h"), "shared 1")
    if configured:
        write_file(os.path.join(root, "build", "CMakeCache.txt"),
                   f"CMAKE_HOME_DIRECTORY:INTERNAL={root}\nDIST_DIR:PATH={root}/dist\n")
    return os.path.join(root, "dist")


class Watching(unittest.TestCase):
    """serve --watch over a scratch source tree built by stand_in_build.py."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.root = scratch.name
        dist = scratch_source_tree(self.root)
        self.server = Server([], "--dist", dist, "--watch", "--cmake", STAND_IN_BUILD, "--watch-interval", "0.05",
                             os.path.join(dist, "good.gau"), os.path.join(dist, "other.gau"))
        self.addCleanup(self.server.stop)

    def change(self, relative_path, text):
        write_file(os.path.join(self.root, relative_path), text)

    def builds(self):
        try:
            with open(os.path.join(self.root, "build", "builds.log")) as runs:
                return runs.read().splitlines()
        except FileNotFoundError:
            return []

    def panel(self):
        status, panel, _ = self.server.request("GET", "/api/panel")
        self.assertEqual(status, 200)
        return panel

    def wait_for(self, condition, what):
        """The panel once CONDITION(panel, builds run before it was read) holds."""
        give_up = time.monotonic() + HANG_GUARD_SECONDS
        while time.monotonic() < give_up:
            builds = len(self.builds())
            panel = self.panel()
            if condition(panel, builds):
                return panel
            time.sleep(0.05)
        self.fail(f"{what} did not happen; the panel: {panel}; the log: {self.server.log()}")

    def settled(self, builds):
        """A condition: BUILDS builds ran and none runs or waits."""
        return lambda panel, ran: ran == builds and not panel["build"]["running"] and not panel["build"]["queued"]

    @staticmethod
    def by_name(panel):
        return {gauge["name"]: gauge for gauge in panel["gauges"]}

    def reloads(self):
        """How often the server had the engine reload each gauge."""
        lines = self.server.engine_lines()
        return {name: lines.count(f"reload {name}") for name in ("good", "other")}

    def test_a_change_rebuilds_and_reloads_the_gauges_it_touches_keeping_the_simulation(self):
        self.assertEqual(self.server.request("POST", "/api/variables", {"0x56": 90})[0], 200)
        cases = [("gauges/good/module.txt", {"good": 1, "other": 0}),
                 ("framework/shared.h", {"good": 2, "other": 1})]
        for builds, (path, reloads) in enumerate(cases, 1):
            with self.subTest(path=path):
                self.change(path, f"changed {builds}")
                panel = self.wait_for(self.settled(builds), f"build {builds}")
                self.assertEqual(self.reloads(), reloads)
                self.assertEqual(panel["variables"]["0x56"], 90)
                self.assertEqual(panel["build"]["errors"], {})
        self.assertEqual(self.builds(), ["--build " + os.path.join(self.root, "build") + " --target modules"] * 2)

    def test_the_rebuilt_module_is_the_one_shown(self):
        before = self.server.request("GET", "/api/gauges/good/frame.png")[1]
        self.change("gauges/good/module.txt", "good 2")  # the module's bytes, and so its picture, change
        self.wait_for(self.settled(1), "the build")
        self.assertNotEqual(self.server.request("GET", "/api/gauges/good/frame.png")[1], before)

    def test_a_failing_build_shows_its_error_beside_that_gauge_until_a_good_build(self):
        self.change("gauges/good/module.txt", "error: 'bogus' was not declared in this scope <b>")
        panel = self.wait_for(lambda panel, _: "good" in panel["build"]["errors"], "the build error")
        gauges = self.by_name(panel)
        self.assertEqual(gauges["good"]["build_error"],
                         f"{self.root}/gauges/good/good.cpp:3:5: error: 'bogus' was not declared in this scope <b>\n"
                         "ninja: build stopped: subcommand failed.\nthe build ended with exit status 1")
        self.assertNotIn("build_error", gauges["other"])
        self.assertIn("failed", panel["build"]["status"])
        for name in "good", "other":  # the old module of the broken gauge, too
            status, reply, _ = self.server.request("POST", f"/api/gauges/{name}/mouse",
                                                   {"action": "click", "x": 1, "y": 1})
            self.assertEqual(status, 200, reply)
        self.change("gauges/good/module.txt", "good 2")
        panel = self.wait_for(lambda *_: self.reloads()["good"] == 1, "the reload")
        self.assertEqual(panel["build"]["errors"], {})
        self.assertNotIn("build_error", self.by_name(panel)["good"])

    def test_changes_during_a_build_queue_one_more_build(self):
        hold = os.path.join(self.root, "build", "hold")
        write_file(hold, "")
        self.change("gauges/good/module.txt", "good 2")
        self.wait_for(lambda panel, ran: panel["build"]["running"] and ran == 1, "the first build")
        self.change("gauges/good/module.txt", "good 3")
        self.change("gauges/other/module.txt", "other 2")
        self.wait_for(lambda panel, _: panel["build"]["queued"] == ["good", "other"], "both changes seen")
        os.remove(hold)
        self.wait_for(self.settled(2), "the queued build")
        self.assertEqual(self.reloads(), {"good": 2, "other": 1})
        self.assertEqual(len(self.builds()), 2)


class WatchingAProject(unittest.TestCase):
    """serve --watch over a gauge project of its own, as `gauge-host new` makes one:
    its build folder holds the modules, and the launcher's --dist is elsewhere."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.project = os.path.join(scratch.name, "my gauge")
        self.build = os.path.join(self.project, "build")
        write_file(os.path.join(self.project, "CMakeLists.txt"), "find_package(GaugeKit REQUIRED)")
        write_file(os.path.join(self.project, "good.module.txt"), "good 1")
        write_file(os.path.join(self.build, "good.gau"), "good 1")
        write_file(os.path.join(self.build, "CMakeCache.txt"),
                   f"CMAKE_HOME_DIRECTORY:INTERNAL={self.project}\nGaugeKit_DIR:PATH=/usr/lib/cmake/GaugeKit\n"
                   f"GAUGE_MODULE_DIR:PATH={self.build}\n")
        kit = scratch_dist(os.path.join(scratch.name, "lib"), "other\n")
        self.server = Server([], "--dist", kit, "--watch", "--cmake", STAND_IN_BUILD, "--watch-interval", "0.05",
                             os.path.join(self.build, "good.gau"))
        self.addCleanup(self.server.stop)

    def builds(self):
        try:
            with open(os.path.join(self.build, "builds.log")) as runs:
                return runs.read().splitlines()
        except FileNotFoundError:
            return []

    def settled_panel(self, builds):
        give_up = time.monotonic() + HANG_GUARD_SECONDS
        while time.monotonic() < give_up:
            ran = len(self.builds())
            status, panel, _ = self.server.request("GET", "/api/panel")
            self.assertEqual(status, 200)
            if ran == builds and not panel["build"]["running"] and not panel["build"]["queued"]:
                return panel
            time.sleep(0.05)
        self.fail(f"build {builds} did not happen; the log: {self.server.log()}")

    def test_a_change_in_the_project_rebuilds_it_whole_and_reloads_keeping_the_simulation(self):
        self.assertEqual(self.server.request("POST", "/api/variables", {"0x56": 90})[0], 200)
        write_file(os.path.join(self.project, "good.module.txt"), "good 2")
        panel = self.settled_panel(1)
        self.assertEqual(self.server.engine_lines().count("reload good"), 1)
        self.assertEqual(panel["variables"]["0x56"], 90)
        self.assertEqual(self.builds(), ["--build " + self.build])
        # What the build writes into its own folder is no change of the sources:
        # watching it would rebuild for ever.
        time.sleep(0.5)
        self.assertEqual(len(self.builds()), 1)

    def test_the_project_and_its_build_may_be_named(self):
        kit = os.path.dirname(self.server.log_path)
        server = Server([], "--dist", kit, "--watch", "--cmake", STAND_IN_BUILD, "--source", self.project,
                        "--build-dir", self.build, os.path.join(self.build, "good.gau"))
        try:
            self.assertIn(f"watching {self.project} for good; building in {self.build}", server.log())
        finally:
            server.stop()

    def test_a_failing_build_shows_its_error_beside_the_gauge(self):
        write_file(os.path.join(self.project, "good.module.txt"), "error: 'bogus' was not declared in this scope")
        panel = self.settled_panel(1)
        self.assertIn("error: 'bogus' was not declared", panel["build"]["errors"]["good"])


class FrameRate(unittest.TestCase):
    def test_the_page_is_given_the_engines_rate_unless_one_is_chosen(self):
        for options, rate in [((), 20), (("--frame-rate", "9"), 9)]:
            with self.subTest(options=options):
                server = Server(["good"], *options)
                try:
                    status, panel, _ = server.request("GET", "/api/panel")
                finally:
                    server.stop()
                self.assertEqual((status, panel["frame_rate"]), (200, rate))


class StartUp(unittest.TestCase):
    def test_default_modules_are_the_ones_the_build_lists(self):
        with tempfile.TemporaryDirectory() as directory:
            dist = scratch_dist(directory, "other\n\ngood\n", ["good", "other", "unlisted"])
            server = Server([], "--dist", dist)
            try:
                status, panel, _ = server.request("GET", "/api/panel")
            finally:
                server.stop()
        self.assertEqual(status, 200)
        self.assertEqual([gauge["name"] for gauge in panel["gauges"]], ["other", "good"])

    def test_refused_command_lines(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        listings = {"unlisted": None, "empty": "\n", "path": "good\n../good\n"}
        dists = {name: scratch_dist(os.path.join(scratch.name, name), listing) for name, listing in listings.items()}
        cases = [(["/no/such/module.gau"], "/no/such/module.gau: no such file"),
                 (["--dist", dists["unlisted"]], f"{dists['unlisted']}/gauges.txt: No such file or directory; "
                                                 "name the modules to serve"),
                 (["--dist", dists["empty"]], "gauges.txt: lists no gauge; name the modules to serve"),
                 (["--dist", dists["path"]], "gauges.txt:2: '../good' is not a gauge name"),
                 (["--engine", "/no/such/engine", FAKE_ENGINE], "cannot start the engine /no/such/engine"),
                 (["--port", "70000"], "--port must be from 0 to 65535"),
                 (["--port", "x"], "invalid int value"),
                 (["--header-timeout", "0"], "--header-timeout must be above 0"),
                 (["--max-connections-per-client", "0"], "--max-connections-per-client must be from 1"),
                 (["--source", scratch.name, FAKE_ENGINE], "--source goes with --watch")]
        panel = os.path.join(scratch.name, "some.panel")
        with open(panel, "w") as written:
            written.write("[window]\n")
        cases += [([panel, panel], "a panel file is served alone"),
                  ([panel, FAKE_ENGINE], "a panel file is served alone"),
                  (["--watch", panel], "--watch rebuilds modules served by name, not a panel file's"),
                  ([os.path.join(scratch.name, "none.panel")], "none.panel: no such file")]
        # --watch needs a source tree with a configured build behind the modules.
        # The served modules' folder decides, whatever the launcher's --dist.
        no_build = scratch_source_tree(os.path.join(scratch.name, "no_build"), configured=False)
        loose = scratch_dist(os.path.join(scratch.name, "loose"), None, ["good"])
        for module, message in [(os.path.join(loose, "good.gau"),
                                 f"{scratch.name} is not a gauge source tree (no gauges/ or framework/), and {loose} "
                                 "is not the configured build of a gauge project"),
                                (os.path.join(no_build, "good.gau"),
                                 f"{scratch.name}/no_build/build is not a configured build")]:
            cases.append((["--watch", "--dist", dists["empty"], module], f"gauge-host serve: --watch: {message}"))
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                finished = subprocess.run(["/usr/bin/python3", SERVER, "--engine", FAKE_ENGINE, *arguments],
                                          capture_output=True, text=True, timeout=120)
                self.assertNotEqual(finished.returncode, 0)
                self.assertIn(message, finished.stderr)

    @unittest.skipUnless(os.environ.get("GAUGE_DIST"), "GAUGE_DIST names no built dist/")
    def test_launcher_starts_the_installed_front_end(self):
        launcher = os.path.join(os.environ["GAUGE_DIST"], "gauge-host")
        finished = subprocess.run([launcher, "serve", "--help"], capture_output=True, text=True, timeout=120)
        self.assertEqual(finished.returncode, 0)
        self.assertIn("usage: gauge-host serve", finished.stdout)
        self.assertIn("[--engine ENGINE]", finished.stdout, "the launcher names the engine: nothing to give")
        finished = subprocess.run([launcher, "serve", "--port", "-1"], capture_output=True, text=True, timeout=120)
        self.assertIn("--port must be from 0 to 65535", finished.stderr)


@unittest.skipUnless(os.environ.get("GAUGE_DIST"), "GAUGE_DIST names no built dist/")
class PanelFile(unittest.TestCase):
    """A panel file served with the real engine: its windows described, their
    backgrounds, and presses at window points checked here and landed by the engine."""

    PANEL = ("[window]\nname = main\nsize = 300 120\nbackground = #304050\n"
             "[gauge]\nmodule = {dist}/velnor.gau\ngauge = {gauge}\nposition = 10 10\nsize = 241 70\n")

    def serve(self, gauge="velnor", extra=""):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        path = os.path.join(directory.name, "test.panel")
        with open(path, "w") as panel:
            panel.write(self.PANEL.format(dist=os.path.abspath(os.environ["GAUGE_DIST"]), gauge=gauge) + extra)
        server = Server([], "--engine", os.path.join(os.environ["GAUGE_DIST"], "gauge-host"), path)
        self.addCleanup(server.stop)
        return server, path

    def test_windows_backgrounds_and_presses_at_window_points(self):
        server, _ = self.serve()
        status, panel, _ = server.request("GET", "/api/panel")
        self.assertEqual((status, panel["windows"]),
                         (200, [{"name": "main", "width": 300, "height": 120, "gauges": ["velnor"]}]))
        self.assertEqual(panel["gauges"][0]["placement"], {"x": 10, "y": 10, "width": 241, "height": 70})
        status, png, _ = server.request("GET", "/api/windows/main/background.png")
        self.assertEqual((status, png[:8]), (200, PNG_SIGNATURE))
        status, click, _ = server.request("POST", "/api/windows/main/mouse", {"action": "click", "x": 18, "y": 20})
        self.assertEqual((status, click), (200, {"result": 0, "events": [{"id": "0x10000", "value": 0}],
                                                 "gauge": "velnor", "x": 12, "y": 15}))
        for path, body, expected in [
                ("/api/windows/main/mouse", {"action": "click", "x": 300, "y": 0},
                 (400, "'x' must be an integer from 0 to 299 (the window is 300 pixels wide)")),
                ("/api/windows/main/mouse", {"action": "click", "x": 299, "y": 119},
                 (400, "(299, 119) of window 'main' lies on no gauge")),
                ("/api/windows/side/mouse", {"action": "click", "x": 1, "y": 1},
                 (404, "no window named 'side' on this panel"))]:
            status, reply, _ = server.request("POST", path, body)
            self.assertEqual((status, reply.get("error")), expected, path)

    @unittest.skipUnless(os.environ.get("GAUGE_FIXTURES"), "GAUGE_FIXTURES names no fixture libraries")
    def test_a_module_that_faults_as_it_starts_is_shown_faulted_and_the_rest_work(self):
        faulting = os.path.join(os.environ["GAUGE_FIXTURES"], "faulting_gauge.dll")
        server, _ = self.serve(extra=f"[gauge]\nmodule = {faulting}\ngauge = faulting\nname = broken\n"
                                     "position = 270 10\nsize = 20 20\n")
        status, panel, _ = server.request("GET", "/api/panel")
        self.assertEqual((status, panel["engine"]), (200, {"running": True}))
        self.assertEqual([(gauge["name"], gauge["faulted"]) for gauge in panel["gauges"]],
                         [("velnor", False), ("broken", True)])
        self.assertTrue(panel["gauges"][1]["error"].startswith("broken: "), panel["gauges"][1])
        status, click, _ = server.request("POST", "/api/windows/main/mouse", {"action": "click", "x": 18, "y": 20})
        self.assertEqual((status, click["gauge"]), (200, "velnor"))

    def test_a_panel_that_does_not_load_is_the_engines_problem_on_the_page(self):
        server, path = self.serve(gauge="velnr")
        status, panel, _ = server.request("GET", "/api/panel")
        self.assertEqual(status, 200)
        self.assertFalse(panel["engine"]["running"])
        self.assertIn(f"{path}:", panel["engine"]["error"])
        self.assertIn("declares the gauge 'velnor', not 'velnr'", panel["engine"]["error"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
