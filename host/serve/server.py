#!/usr/bin/python3
"""gauge-host serve: the live panel in a browser.

Serves the page and a JSON + WebSocket API, and relays every request to one
engine process (`gauge-host engine`: one command per line in, one JSON reply per
line out). All gauge behaviour lives in the engine; this program only checks
requests, keeps the engine alive and pushes pictures to the pages. With --watch it
also rebuilds a gauge's module when its sources change and reloads it (rebuild.py).
"""

import argparse
import asyncio
import base64
import collections
import contextlib
import dataclasses
import ipaddress
import itertools
import json
import math
import os
import re
import signal
import sys
import time

from aiohttp import web, WSMsgType
from aiohttp.http_exceptions import HttpProcessingError
from aiohttp.log import server_logger

import rebuild

SERVE_DIR = os.path.dirname(os.path.abspath(__file__))
STATIC_DIR = os.path.join(SERVE_DIR, "static")
DEFAULT_ENGINE = os.path.join(os.path.dirname(SERVE_DIR), "gauge-host")  # dist/serve/server.py beside dist/gauge-host
STATIC_FILES = {
    "/": ("index.html", "text/html"),
    "/app.js": ("app.js", "text/javascript"),
    "/style.css": ("style.css", "text/css"),
}
GAUGE_LIST = "gauges.txt"  # the build's gauges beside the modules, one name a line
MODULE_SUFFIX = ".gau"
PANEL_SUFFIX = ".panel"
DEFAULT_PORT = 8765
LOOPBACK_NAMES = ("127.0.0.1", "localhost", "[::1]")

MAX_BODY_BYTES = 16 * 1024  # a body of exactly this size is accepted
MAX_VARIABLES_PER_REQUEST = 64
EVENTS_KEPT = 500  # the newest events the server relayed, each with its gauge, for a page that opens
MAX_FLY_SECONDS = 60.0  # the engine runs every frame of a flight before it answers
MAX_KNOTS = 5000.0
MAX_LIVE_CLIENTS = 16
SEND_TIMEOUT_SECONDS = 2.0
MAX_FRAME_RATE = 60.0  # frames per second, for --frame-rate and the rate the engine gives
DOWN_ENGINE_FRAME_RATE = 1.0  # the live feed's rounds while no engine has said its rate
COMMAND_TIMEOUT_SECONDS = 15.0
LOAD_TIMEOUT_SECONDS = 60.0
WATCH_INTERVAL_SECONDS = 1.0  # between looks at the sources' modification times
ENGINE_REPLY_LIMIT = 32 * 1024 * 1024  # one reply line: a base64 picture fits easily
STDERR_LINES_KEPT = 20
SESSION_KILL_ROUNDS = 10  # looks for processes of a stopped engine's session
LOG_TEXT_LIMIT = 200  # characters of a client's text quoted in one log line

# What one client may hold of the server: slow or idle connections are closed, and
# connections beyond these bounds are answered 503 and closed at once.
HEADER_TIMEOUT_SECONDS = 10.0  # from connecting to a complete request head
BODY_TIMEOUT_SECONDS = 10.0  # to receive a body once its head is in
IDLE_TIMEOUT_SECONDS = 60.0  # between requests on a kept-alive connection
MAX_CONNECTIONS = 256
MAX_CONNECTIONS_PER_CLIENT = 128  # per client address
WEBSOCKET_VERSION = "13"

TOKEN_PATTERN = re.compile(r"^0x[0-9A-Fa-f]{1,8}$")
# A saved recording's name: its scenario is NAME.scenario in the recordings folder,
# its pictures NAME-GAUGE.png beside it. The engine holds names to the same rule.
RECORDING_NAME_PATTERN = re.compile(r"^[A-Za-z0-9_-][A-Za-z0-9_.-]{0,63}$")
RECORDING_DOWNLOAD_NAME = "recording.scenario"
RECORDED_PICTURE_PATTERN = re.compile(r"^[A-Za-z0-9_-][A-Za-z0-9_.-]{0,200}\.png$")
GAUGE_NAME_PATTERN = re.compile(r"^[A-Za-z0-9_.-]{1,64}$")


class RequestError(Exception):
    """A request the API refuses: an HTTP status and a message for the caller."""

    def __init__(self, status, message, gauge=None, headers=None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.gauge = gauge
        self.headers = headers or {}


def log(message):
    print(f"gauge-host serve: {message}", file=sys.stderr, flush=True)


def printable(text, limit=LOG_TEXT_LIMIT):
    """A client's text fit for one log line: no control characters, not too long."""
    text = "".join(character if character.isprintable() else f"\\x{ord(character):02x}" for character in text)
    return text if len(text) <= limit else text[:limit] + "..."


# ---------------------------------------------------------------- the engine


class Engine:
    """One engine process, commands strictly one at a time.

    When the process dies or a reply does not come in time, the engine is marked
    down with what happened; every later command fails with that message until
    restart() starts a fresh process and loads the modules again. The engine leads a session of its own, which every process it
    starts stays in: stopping it kills that whole session.
    """

    def __init__(self, program, modules, fpu_control=None, timeout=COMMAND_TIMEOUT_SECONDS, no_sandbox=False,
                 panel=None, modules_dir=None):
        self.program = program
        self.modules = modules  # [(name, path)]
        self.panel = panel  # a panel file, whose gauges the engine loads instead of modules
        self.modules_dir = modules_dir  # where a panel file's relative module paths are found
        self.fpu_control = fpu_control
        self.no_sandbox = no_sandbox  # the engine runs module code unconfined
        self.timeout = timeout
        self.lock = asyncio.Lock()
        self.process = None
        self.stderr_task = None
        self.stderr_tail = collections.deque(maxlen=STDERR_LINES_KEPT)
        self.down = None  # {"error"} once the process is gone
        self.load_errors = {}  # gauge name -> message from its load
        self.unstartable = False  # the program itself could not be run

    async def restart(self):
        """A fresh engine with every module loaded that will load. A module that
        ends the engine or stops it answering is noted as failed, and another fresh
        engine loads the rest without it."""
        async with self.lock:
            self.load_errors = {}
            while await self._start() and await self._load_modules():
                pass

    async def _start(self):
        """Starts a process; False (and the engine down, saying why) if it cannot be."""
        await self._stop()
        self.down = None
        self.stderr_tail = collections.deque(maxlen=STDERR_LINES_KEPT)
        arguments = [self.program, "engine"]
        if self.fpu_control:
            arguments += ["--fpu-control", self.fpu_control]
        if self.no_sandbox:
            arguments.append("--no-sandbox")
        if self.panel and self.modules_dir:
            # A panel file names its modules as the build writes them, found there.
            arguments += ["--modules", self.modules_dir]
        try:
            self.process = await asyncio.create_subprocess_exec(
                *arguments, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
                stderr=asyncio.subprocess.PIPE, limit=ENGINE_REPLY_LIMIT, start_new_session=True)
        except OSError as error:
            self.down = {"error": f"cannot start the engine {self.program}: {error.strerror}"}
            self.unstartable = True
            return False
        self.unstartable = False
        self.stderr_task = asyncio.get_running_loop().create_task(
            _collect_lines(self.process.stderr, self.stderr_tail))
        return True

    async def _load_modules(self):
        """Loads the modules not yet failed; True when one took the engine down. A
        panel file is loaded whole or not at all: its problem is the engine's."""
        if self.panel:
            reply = await self._send(panel_line(self.panel), LOAD_TIMEOUT_SECONDS)
            if self.down or reply.get("ok"):
                return False
            if reply.get("gauge"):  # its module faulted as it started: it stays on the panel, faulted
                self.load_errors[reply["gauge"]] = reply.get("error", "the gauge faulted")
                return False
            await self._stop()
            self._mark_down(reply.get("error", "the panel did not load"))
            return False
        for name, path in self.modules:
            if name in self.load_errors:
                continue
            reply = await self._send(load_line(path, name), LOAD_TIMEOUT_SECONDS)
            if self.down:
                self.load_errors[name] = self.down["error"]
                return True
            if not reply.get("ok"):
                self.load_errors[name] = reply.get("error", "the module did not load")
        return False

    async def command(self, line, timeout=None):
        """Sends one command; returns the reply object (which may say ok: false).

        Raises RequestError(503) when the engine is down or goes down now."""
        async with self.lock:
            if self.down:
                raise RequestError(503, self.down["error"])
            reply = await self._send(line.encode(), timeout or self.timeout)
            if self.down:
                raise RequestError(503, self.down["error"])
            return reply

    async def reload(self, name):
        """Loads a gauge's module file again in its place, keeping the simulation; a
        gauge that never loaded is loaded now, after the others. Returns the reply;
        raises RequestError(503) when the engine is down."""
        path = dict(self.modules)[name]
        never_loaded = name in self.load_errors
        async with self.lock:
            if self.down:
                raise RequestError(503, self.down["error"])
            line = load_line(path, name) if never_loaded else f"reload {name}".encode()
            reply = await self._send(line, LOAD_TIMEOUT_SECONDS)
            if self.down:
                raise RequestError(503, self.down["error"])
        if reply.get("ok"):
            self.load_errors.pop(name, None)
        elif never_loaded:
            self.load_errors[name] = reply.get("error", "the module did not load")
        return reply

    async def close(self):
        """Stops the engine at once, with a command under way: the server is stopping."""
        self.down = {"error": "the server is stopping"}
        await self._stop()

    async def _send(self, line, timeout):
        """The reply to one line (bytes: a module path need not be UTF-8); {} when the
        engine went down meanwhile. What happened to the engine is its own: no gauge is
        blamed here (the engine blames a gauge in its reply when one is to blame)."""
        process = self.process
        shown = _short(line.decode(errors="replace"))
        if process is None:
            self._mark_down(f"the engine is not running: '{shown}' was not sent")
            return {}
        try:
            process.stdin.write(line + b"\n")
            await process.stdin.drain()
            reply_line = await asyncio.wait_for(process.stdout.readline(), timeout)
        except asyncio.TimeoutError:
            await self._stop()
            self._mark_down(f"the engine stopped answering: no reply within {timeout:g} s to '{shown}'")
            return {}
        except (ConnectionError, ValueError) as error:  # broken pipe, or a reply line over the limit
            await self._stop()
            self._mark_down(f"the engine failed during '{shown}': {error}")
            return {}
        if not reply_line:
            status = await self._stop(ending=True)
            self._mark_down(f"the engine ended ({_describe_exit(status)}) during '{shown}'")
            return {}
        try:
            reply = json.loads(reply_line)
        except ValueError:
            await self._stop()
            self._mark_down(f"the engine answered '{shown}' with something that is not JSON: "
                            f"{_short(reply_line.decode(errors='replace'))}")
            return {}
        if not isinstance(reply, dict):
            return {"ok": False, "error": "the engine's reply is not a JSON object"}
        return reply

    def _mark_down(self, message):
        if self.down:  # the first word stands: stopping the server, say
            return
        tail = " | ".join(line for line in self.stderr_tail if line)
        if tail:
            message += f"; engine said: {tail}"
        self.down = {"error": message}

    async def _stop(self, ending=False):
        """Ends the process and every process of its session; returns its exit
        status. An ending process (its output closed) gets a moment to exit by itself
        so its status is its own."""
        process, self.process = self.process, None
        if process is None:
            return None
        if ending:
            try:
                await asyncio.wait_for(process.wait(), 2)
            except asyncio.TimeoutError:
                pass
        # While the engine is not reaped, its session's id is its own.
        _kill_session(process.pid)
        try:
            status = await asyncio.wait_for(process.wait(), 5)
        except asyncio.TimeoutError:
            status = None
        _kill_session(process.pid)  # what was starting meanwhile
        stderr_task, self.stderr_task = self.stderr_task, None
        if stderr_task:
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(stderr_task, 2)
        return status


def _session_of(pid):
    """The session of a living process (not one that has ended), from /proc."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            text = stat.read()
    except OSError:
        return None
    state, _parent, _group, session = text[text.rindex(b")") + 2:].split()[:4]
    return None if state in (b"Z", b"X") else int(session)


def _kill_session(session):
    """Kills every process of the session. Each is checked to be in it through a
    descriptor of its own before it is signalled, so that a process that ended and
    whose number was taken again is left alone; what forked meanwhile is found by the
    next look."""
    for _ in range(SESSION_KILL_ROUNDS):
        members = [int(entry) for entry in os.listdir("/proc") if entry.isdigit() and _session_of(int(entry)) == session]
        if not members:
            return
        for pid in members:
            try:
                handle = os.pidfd_open(pid)
            except OSError:
                continue
            try:
                if _session_of(pid) == session:
                    signal.pidfd_send_signal(handle, signal.SIGKILL)
            except OSError:
                pass
            finally:
                os.close(handle)


async def _collect_lines(stream, tail):
    """Keeps the last lines of a stream; read continuously so that a chatty
    engine never blocks on a full pipe."""
    while True:
        try:
            line = await stream.readline()
        except ValueError:  # a line over the stream's limit, dropped by the reader
            tail.append("(an overlong line)")
            continue
        if not line:
            return
        tail.append(line.decode(errors="replace").rstrip())


def about_gauge(name, message):
    """The message, naming the gauge at its start once."""
    return message if message.startswith((f"{name}: ", f"{name} ")) else f"{name}: {message}"


def _short(text, limit=120):
    text = text.strip()
    return text if len(text) <= limit else text[:limit] + "..."


def _describe_exit(status):
    if status is None:
        return "exit status unknown"
    if status < 0:
        return f"killed by signal {-status}"
    return f"exit status {status}"


# ---------------------------------------------------------------- the panel


class Panel:
    """What the pages see: the gauges, their faults, pictures and the live feed."""

    def __init__(self, engine, frame_rate=None):
        self.engine = engine
        self.chosen_frame_rate = frame_rate  # --frame-rate, else the rate the engine's panel gives
        self.engine_frame_rate = None
        self.gauges = {}  # name -> gauge description from the engine
        self.windows = []  # a panel file's windows, each naming its gauges, as the engine reports them
        self.simulation = {}  # the simulation's tokens, units and ranges, as the engine reports them
        self.panel_colour = None  # [red, green, blue] the engine draws the pictures on
        self.faults = {}  # name -> message
        self.pictures = {}  # name -> base64 PNG last pushed
        self.picture_digests = {}
        self.clients = set()
        self.live_task = None
        self.background = set()  # tasks nobody awaits (closing a page that stopped reading)
        self.input_waiting = 0  # clicks and variable changes not yet done
        self.rebuilder = None  # with --watch
        self.build_status = ""
        self.building = []  # the gauges of the build running, until they are reloaded
        self.build_errors = {}  # name -> the first error lines of the last failed build
        self.recordings_dir = None  # where recordings are saved (--recordings), or None
        self.recording = {"recording": False, "steps": 0, "finished": False}  # as the engine last said
        # Whether a gauge took input since the panel was loaded or reset: what a module
        # keeps of a click is in no variable, so a recording begun now would not replay it.
        self.used = False
        self.flown = False  # a flight ran its frames since the live feed's last step
        self.events_relayed = collections.deque(maxlen=EVENTS_KEPT)  # {"gauge", "id", "value"}, oldest first
        self.events_total = 0

    async def start(self):
        """Starts the engine; an engine that goes down now is shown on the page."""
        await self.engine.restart()
        with contextlib.suppress(RequestError):
            await self.refresh()

    async def reset(self):
        self.faults = {}
        self.pictures = {}
        self.picture_digests = {}
        self.used = False
        self.events_relayed.clear()
        self.events_total = 0
        recording = self.recording.get("recording")
        if recording and not self.engine.down:
            # The recording lives in the engine: its panel is reset in place and the
            # reset becomes one of its steps.
            await self.checked("reset")
            await self.recording_changed()
        else:
            await self.engine.restart()
            await self.recording_changed()
            if recording:
                await self.note_recording({**self.recording, "ended": "the engine had stopped: the recording is lost"})
        await self.refresh()
        await self.broadcast({"type": "panel"})

    async def recording_command(self, line):
        """A `recording ...` command of the engine; its reply (ok: false is a 409)."""
        reply = await self.engine.command(line)
        if not reply.get("ok"):
            raise RequestError(409, reply.get("error", f"the engine refused '{line}'"))
        if "recording" in reply:
            await self.note_recording(reply)
        return reply

    async def note_recording(self, reply):
        state = {key: reply[key] for key in ("recording", "steps", "finished", "ended") if key in reply}
        if state != self.recording:
            self.recording = state
            await self.broadcast({"type": "recording", **self.recording_state()})

    def recording_state(self):
        return {**self.recording, "can_save": self.recordings_dir is not None, "panel_used": self.used}

    async def relay_events(self, gauge, events):
        """Tells every page the events a gauge sent (in a click, a drag or frames), each named by its gauge,
        with how many the panel has sent in all since it was loaded or reset."""
        if not events:
            return
        self.events_relayed.extend({"gauge": gauge, **event} for event in events)
        self.events_total += len(events)
        await self.broadcast({"type": "events", "gauge": gauge, "events": events, "total": self.events_total})

    async def relay_frame_events(self, reply):
        """Tells every page the events the gauges sent in a `frame` or `fly`, which the
        engine's reply names each with its gauge: a message for each run of one
        gauge's events, in the order sent."""
        sent = [event for event in reply.get("events", []) if isinstance(event, dict)]
        for gauge, run in itertools.groupby(sent, key=lambda event: event.get("gauge")):
            await self.relay_events(gauge, [{key: event.get(key) for key in ("id", "value")} for event in run])

    async def recording_changed(self):
        """After a step: the engine's count of steps, told to every page. An engine
        that went down took its recording with it."""
        if self.engine.down:
            if self.recording.get("recording"):
                await self.note_recording({"recording": False, "steps": 0, "finished": False,
                                           "ended": "the engine stopped: the recording is lost"})
            return
        with contextlib.suppress(RequestError):
            await self.note_recording(await self.engine.command("recording"))

    async def refresh(self):
        """Reads the panel description; returns the variables. Keeps the last known
        gauges when the engine is down so the page can still lay them out."""
        if self.engine.down:
            return {}
        reply = await self.engine.command("panel")
        if not reply.get("ok"):
            raise RequestError(500, reply.get("error", "the engine refused 'panel'"))
        self.gauges = {gauge["name"]: gauge for gauge in reply.get("gauges", []) if "name" in gauge}
        self.windows = [window for window in reply.get("windows", []) if isinstance(window, dict)]
        self.simulation = reply.get("simulation", self.simulation)
        self.panel_colour = reply.get("panel_colour", self.panel_colour)
        if is_frame_rate(reply.get("frame_rate")):
            self.engine_frame_rate = reply["frame_rate"]
        for name, gauge in self.gauges.items():
            if gauge.get("faulted") and name not in self.faults:
                # A gauge that faulted while loading: its load said how.
                self.faults[name] = self.engine.load_errors.get(name, "the gauge faulted")
        return reply.get("variables", {})

    @property
    def frame_rate(self):
        """Live frames a second; None until an engine has described its panel."""
        return self.chosen_frame_rate or self.engine_frame_rate

    def describe(self, variables):
        gauges = []
        for name, gauge in self.gauges.items():
            entry = dict(gauge)
            entry["faulted"] = bool(gauge.get("faulted")) or name in self.faults
            if name in self.faults:
                entry["error"] = self.faults[name]
            gauges.append(entry)
        for name, message in self.engine.load_errors.items():
            if name not in self.gauges:
                gauges.append({"name": name, "faulted": True, "error": message, "width": 0, "height": 0,
                               "mouse_areas": []})
        for entry in gauges:
            if entry["name"] in self.build_errors:
                entry["build_error"] = self.build_errors[entry["name"]]
        engine = {"running": self.engine.down is None}
        if self.engine.down:
            engine.update(self.engine.down)
        description = {"gauges": gauges, "variables": variables, "simulation": self.simulation, "engine": engine,
                       "frame_rate": self.frame_rate}
        if self.panel_colour:
            description["panel_colour"] = self.panel_colour
        if self.windows:
            description["windows"] = self.windows
        if self.rebuilder:
            description["build"] = self.build_state()
        return description

    # ------------------------------------------------ rebuilding (--watch)

    def build_state(self):
        return {"running": bool(self.building), "gauges": self.building, "queued": self.rebuilder.queued(),
                "status": self.build_status, "errors": self.build_errors}

    async def build_started(self, gauges):
        self.building = gauges
        self.build_status = f"building {', '.join(gauges)}…"
        log(self.build_status)
        await self.broadcast({"type": "build", **self.build_state()})

    async def build_finished(self, outcome):
        """After a good build every gauge it was for is reloaded and every build error
        is gone; after a failed one each gauge an error names shows it."""
        names = ", ".join(outcome.gauges)
        if outcome.ok:
            self.build_errors = {}
            for name in outcome.gauges:
                await self.reload_gauge(name)
            self.build_status = f"built and reloaded {names}"
        else:
            self.build_errors.update(outcome.errors)
            self.build_status = f"the build failed ({', '.join(outcome.errors)})"
        self.building = []
        log(self.build_status)
        await self.broadcast({"type": "build", **self.build_state()})
        await self.broadcast({"type": "panel"})

    async def reload_gauge(self, name):
        """The gauge's new module in its place; a fault of its old one is forgotten.
        With the engine down there is nothing to reload: a reset loads the new module."""
        self.faults.pop(name, None)
        self.pictures.pop(name, None)
        self.picture_digests.pop(name, None)
        try:
            reply = await self.engine.reload(name)
            if reply.get("ok"):
                await self.refresh()
                return
            message = reply.get("error", f"the engine refused to reload '{name}'")
            await self.refresh()
        except RequestError:
            return
        if self.gauges.get(name, {}).get("faulted"):
            await self.note_fault(name, message)
        else:  # the old module stays
            self.build_errors[name] = f"the rebuilt module did not load: {message}"

    def window(self, name):
        for window in self.windows:
            if window.get("name") == name:
                return window
        raise RequestError(404, f"no window named '{name}' on this panel")

    def gauge(self, name):
        if name not in self.gauges:
            raise RequestError(404, f"no gauge named '{name}' on this panel")
        return self.gauges[name]

    async def checked(self, line, timeout=None):
        """A command whose ok: false is an error for the caller. A module fault
        marks its gauge faulted and is told to every page."""
        reply = await self.engine.command(line, timeout)
        if reply.get("ok"):
            return reply
        faulted = reply.get("gauge")
        message = reply.get("error", f"the engine refused '{_short(line)}'")
        if faulted:
            await self.note_fault(faulted, message)
        raise RequestError(500, message, faulted)

    async def note_fault(self, name, message):
        if self.faults.get(name) != message:
            self.faults[name] = message
            await self.broadcast({"type": "fault", "gauge": name, "error": message})

    async def picture(self, name):
        reply = await self.checked(f"picture {name}")
        png = reply.get("png")
        if not isinstance(png, str):
            raise RequestError(500, f"the engine sent no picture of '{name}'", name)
        return png

    async def push_picture(self, name):
        """Fetches one gauge's picture if it changed since the one held: the engine
        compares its pixels and sends none when they are the same."""
        reply = await self.checked(f"picture-changed {name} {self.picture_digests.get(name, '-')}")
        if reply.get("same"):
            return {}
        png, digest = reply.get("png"), reply.get("digest")
        if not isinstance(png, str) or not isinstance(digest, str) or not digest.isalnum():
            raise RequestError(500, f"the engine sent no picture of '{name}'", name)
        self.picture_digests[name] = digest
        self.pictures[name] = png
        return {name: png}

    async def run_frame(self):
        """One panel frame. A module fault is noted against its gauge; the other
        gauges ran."""
        try:
            await self.relay_frame_events(await self.checked("frame"))
        except RequestError as error:
            if error.gauge is None:
                raise

    async def step(self, first=None, give_way=False, live=False):
        """One panel frame, then the changed pictures of the gauges still working;
        `first`'s picture is pushed before the others are even read. With give_way
        the step ends early when input is waiting: the input's own step reads
        every picture again. The live feed's step runs no frame after a flight,
        which ran the frames of its time itself: the gauges see one frame per
        frame of simulated time, and a recorded flight is flights alone."""
        if not (live and self.flown):
            await self.run_frame()
        if live:
            self.flown = False
        changed = {}
        names = sorted(self.gauges, key=lambda name: name != first)
        for name in names:
            if give_way and self.input_waiting:
                break
            if name in self.faults:
                continue
            try:
                picture = await self.push_picture(name)
            except RequestError as error:
                if error.gauge is None:
                    raise
                continue
            if name == first and picture:
                await self.broadcast({"type": "tick", "time": time.time(), "pictures": picture})
            else:
                changed.update(picture)
        return changed

    async def after_input(self, gauge=None):
        """After a click or a new variable: one frame and the new pictures at once,
        without waiting for the next tick of the live feed."""
        changed = await self.step(first=gauge)
        if changed:
            await self.broadcast({"type": "tick", "time": time.time(), "pictures": changed})
        if self.recording.get("recording"):
            await self.recording_changed()

    @contextlib.asynccontextmanager
    async def input(self):
        """Marks input in progress, so that the live feed gives way to it."""
        self.input_waiting += 1
        try:
            yield
        finally:
            self.input_waiting -= 1

    # The live feed runs only while a page listens.
    async def join(self, socket):
        self.clients.add(socket)
        await socket.send_json({"type": "tick", "time": time.time(), "pictures": dict(self.pictures)})
        if self.live_task is None or self.live_task.done():
            self.live_task = self.in_background(self.live())

    def leave(self, socket):
        self.clients.discard(socket)

    async def live(self):
        engine_was_down = False
        while self.clients:
            started = time.monotonic()
            period = 1.0 / (self.frame_rate or DOWN_ENGINE_FRAME_RATE)
            if self.engine.down:
                if not engine_was_down:
                    await self.broadcast({"type": "engine", "running": False, **self.engine.down})
                engine_was_down = True
            else:
                engine_was_down = False
                try:
                    changed = await self.step(give_way=True, live=True)
                    await self.broadcast({"type": "tick", "live": True, "time": time.time(), "pictures": changed})
                except RequestError:
                    pass  # the engine went down: told on the next round
            await asyncio.sleep(max(0.0, period - (time.monotonic() - started)))

    async def broadcast(self, message):
        # A page that stops reading is dropped rather than allowed to stall the others.
        for socket in list(self.clients):
            try:
                await asyncio.wait_for(socket.send_json(message), SEND_TIMEOUT_SECONDS)
            except (ConnectionError, RuntimeError, asyncio.TimeoutError):
                self.clients.discard(socket)
                self.in_background(socket.close())

    def in_background(self, coroutine):
        """Runs a coroutine nobody waits for; what goes wrong in it is logged."""
        task = asyncio.get_running_loop().create_task(coroutine)
        self.background.add(task)
        task.add_done_callback(self._background_done)
        return task

    def _background_done(self, task):
        self.background.discard(task)
        if not task.cancelled() and task.exception():
            log(f"{task.get_coro().__qualname__} failed: {task.exception()!r}")

    async def stop(self):
        """Closes the pages, stops the live feed and the engine."""
        for socket in list(self.clients):
            await socket.close()
        await self.engine.close()
        for task in list(self.background):
            task.cancel()
        await asyncio.gather(*self.background, return_exceptions=True)


# ---------------------------------------------------------------- requests


async def read_json_object(request):
    seconds = request.app["limits"].body_seconds
    try:
        await asyncio.wait_for(request.read(), seconds)
    except asyncio.TimeoutError:
        raise RequestError(408, f"the body did not arrive within {seconds:g} s")
    try:
        body = await request.json()  # the body read above
    except ValueError as error:
        raise RequestError(400, f"the body is not valid JSON: {error}")
    except RecursionError:
        raise RequestError(400, "the body is not valid JSON: nested too deeply")
    if not isinstance(body, dict):
        raise RequestError(400, "the body must be a JSON object")
    return body


def is_number(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return False
    try:
        return math.isfinite(float(value))
    except OverflowError:  # an integer too large for a double
        return False


def is_frame_rate(value):
    return is_number(value) and 0 < value <= MAX_FRAME_RATE


def is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def field(body, name, check, what):
    if name not in body:
        raise RequestError(400, f"'{name}' is missing")
    value = body[name]
    if not check(value):
        raise RequestError(400, f"'{name}' must be {what}")
    return value


def number_text(value):
    return repr(float(value))


async def get_panel(request):
    panel = request.app["panel"]
    variables = await panel.refresh() if not panel.engine.down else {}
    return web.json_response(panel.describe(variables))


async def get_frame(request):
    panel = request.app["panel"]
    name = request.match_info["name"]
    panel.gauge(name)
    png = await panel.picture(name)
    return web.Response(body=base64.b64decode(png), content_type="image/png",
                        headers={"Cache-Control": "no-store"})


async def get_inspect(request):
    panel = request.app["panel"]
    name = request.match_info["name"]
    panel.gauge(name)
    reply = await panel.checked(f"inspect {name}")
    return web.json_response({"inspect": reply.get("inspect")})


async def mouse_fields(request, shown, what):
    """A mouse request's action and point, inside the gauge's or window's pixels."""
    body = await read_json_object(request)
    action = field(body, "action", lambda value: value in ("click", "drag"), '"click" or "drag"')
    width, height = shown.get("width", 0), shown.get("height", 0)
    x = field(body, "x", lambda value: is_integer(value) and 0 <= value < width,
              f"an integer from 0 to {width - 1} (the {what} is {width} pixels wide)")
    y = field(body, "y", lambda value: is_integer(value) and 0 <= value < height,
              f"an integer from 0 to {height - 1} (the {what} is {height} pixels high)")
    return action, x, y


async def post_mouse(request):
    panel = request.app["panel"]
    name = request.match_info["name"]
    gauge = panel.gauge(name)
    action, x, y = await mouse_fields(request, gauge, "gauge")
    if name in panel.faults:
        raise RequestError(409, f"'{name}' has faulted ({panel.faults[name]}); reset the panel to load it again",
                           name)
    async with panel.input():
        panel.used = True
        reply = await panel.checked(f"{action} {name} {x} {y}")
        events = reply.get("events", [])
        await panel.relay_events(name, events)
        await panel.after_input(name)
    return web.json_response({"result": reply.get("result"), "events": events})


async def post_window_mouse(request):
    """A click or drag at a point of a panel file's window, in its pixels: the engine
    finds the gauge under it and the gauge's own pixel, as click-at and drag-at do."""
    panel = request.app["panel"]
    name = request.match_info["name"]
    window = panel.window(name)
    action, x, y = await mouse_fields(request, window, "window")
    if not any(placed_at(panel.gauges.get(gauge, {}), x, y) for gauge in window.get("gauges", [])):
        raise RequestError(400, f"({x}, {y}) of window '{name}' lies on no gauge")
    async with panel.input():
        panel.used = True
        reply = await panel.checked(f"{action}-at {name} {x} {y}")
        gauge = reply.get("gauge")
        events = reply.get("events", [])
        await panel.relay_events(gauge, events)
        await panel.after_input(gauge)
    return web.json_response({"result": reply.get("result"), "events": events, "gauge": gauge,
                              "x": reply.get("x"), "y": reply.get("y")})


def placed_at(gauge, x, y):
    """Whether a gauge's box in its window holds the window point."""
    box = gauge.get("placement") or {}
    return (box.get("x", 0) <= x < box.get("x", 0) + box.get("width", 0)
            and box.get("y", 0) <= y < box.get("y", 0) + box.get("height", 0))


async def get_window_background(request):
    panel = request.app["panel"]
    name = request.match_info["name"]
    panel.window(name)
    reply = await panel.checked(f"window-background {name}")
    return web.Response(body=base64.b64decode(reply.get("png", "")), content_type="image/png",
                        headers={"Cache-Control": "no-store"})


async def post_variables(request):
    panel = request.app["panel"]
    body = await read_json_object(request)
    if not body:
        raise RequestError(400, "name at least one variable, e.g. {\"0x56\": 90.0}")
    if len(body) > MAX_VARIABLES_PER_REQUEST:
        raise RequestError(400, f"at most {MAX_VARIABLES_PER_REQUEST} variables in one request")
    for token, value in body.items():
        if not TOKEN_PATTERN.match(token):
            raise RequestError(400, f"'{token}' is not a variable token: write it as hex, e.g. \"0x56\"")
        if not is_number(value):
            raise RequestError(400, f"'{token}' must be a finite number")
    async with panel.input():
        for token, value in body.items():
            await panel.checked(f"set {token} {number_text(value)}")
        await panel.after_input()
    variables = await panel.refresh()
    return web.json_response({"variables": variables})


async def post_fly(request):
    panel = request.app["panel"]
    body = await read_json_object(request)
    seconds = field(body, "seconds", lambda value: is_number(value) and 0 < value <= MAX_FLY_SECONDS,
                    f"a number above 0 and at most {MAX_FLY_SECONDS:g}")
    knots = field(body, "knots", lambda value: is_number(value) and 0 <= value <= MAX_KNOTS,
                  f"a number from 0 to {MAX_KNOTS:g}")
    # The engine runs the flight's frames itself; the live feed shows the result.
    reply = await panel.checked(f"fly {number_text(seconds)} {number_text(knots)}",
                                timeout=panel.engine.timeout + seconds)
    panel.flown = True
    await panel.relay_frame_events(reply)
    if panel.recording.get("recording"):
        await panel.recording_changed()
    variables = await panel.refresh()
    return web.json_response({"variables": variables})


async def get_events(request):
    """The engine's log, and the newest events the server relayed from the gauges'
    clicks, drags and frames, each named by its gauge, with how many it relayed in all."""
    panel = request.app["panel"]
    reply = await panel.checked("events")
    return web.json_response({"events": reply.get("events", []), "relayed": list(panel.events_relayed),
                              "relayed_total": panel.events_total})


async def post_reset(request):
    panel = request.app["panel"]
    await panel.reset()
    variables = await panel.refresh()
    return web.json_response(panel.describe(variables))


async def get_recording(request):
    panel = request.app["panel"]
    await panel.recording_changed()
    return web.json_response(panel.recording_state())


async def post_recording_start(request):
    panel = request.app["panel"]
    body = await read_json_object(request)
    expect = body.get("expect", "each")
    if expect not in ("each", "manual"):
        raise RequestError(400, "'expect' must be \"each\" (after each step) or \"manual\" (only when asked)")
    fresh = body.get("fresh", False)
    if not isinstance(fresh, bool):
        raise RequestError(400, "'fresh' must be true (reset the panel first) or false")
    if fresh:
        # From a fresh panel: what the modules keep of earlier input is gone, so the
        # recording replays from where it began. A running recording is not reset away.
        if panel.recording.get("recording"):
            await panel.recording_changed()
        if panel.recording.get("recording"):
            raise RequestError(409, f"a recording is already running ({panel.recording.get('steps', 0)} steps): "
                                    "stop it first")
        await panel.reset()
    await panel.recording_command("recording start" + (" manual" if expect == "manual" else ""))
    return web.json_response(panel.recording_state())


async def post_recording_expect(request):
    panel = request.app["panel"]
    await panel.recording_command("recording expect")
    return web.json_response(panel.recording_state())


async def post_recording_stop(request):
    panel = request.app["panel"]
    await panel.recording_command("recording stop")
    return web.json_response(panel.recording_state())


async def get_recording_scenario(request):
    """The finished recording as the engine wrote it, as a download."""
    reply = await request.app["panel"].recording_command("recording scenario")
    return web.Response(text=reply.get("scenario", ""), content_type="text/plain",
                        headers={"Cache-Control": "no-store",
                                 "Content-Disposition": f'attachment; filename="{RECORDING_DOWNLOAD_NAME}"'})


async def post_recording_save(request):
    """Writes the finished recording as NAME.scenario in the recordings folder, with
    each gauge's last picture beside it when asked. The request names no path: only
    a name, checked, in the folder the server was started with."""
    panel = request.app["panel"]
    body = await read_json_object(request)
    name = field(body, "name", lambda value: isinstance(value, str) and bool(RECORDING_NAME_PATTERN.match(value)),
                 "a name of letters, digits, '_', '-' and '.' (not first), at most 64")
    pictures = body.get("pictures", False)
    if not isinstance(pictures, bool):
        raise RequestError(400, "'pictures' must be true or false")
    if panel.recordings_dir is None:
        raise RequestError(409, "this server saves no recordings: start it with --recordings DIR")
    reply = await panel.recording_command("recording scenario" + (f" {name}" if pictures else ""))
    files = {f"{name}.scenario": reply.get("scenario", "").encode()}
    for file_name, png in (reply.get("pictures") or {}).items():
        if not RECORDED_PICTURE_PATTERN.match(file_name) or not file_name.startswith(f"{name}-"):
            raise RequestError(500, f"the engine named a picture '{printable(file_name)}' outside the recording")
        files[file_name] = base64.b64decode(png)
    taken = [file_name for file_name in files if os.path.lexists(os.path.join(panel.recordings_dir, file_name))]
    if taken:
        raise RequestError(409, f"{', '.join(taken)} already exists in the recordings folder: choose another name")
    for file_name, content in files.items():
        _write_new_file(os.path.join(panel.recordings_dir, file_name), content)
    return web.json_response({"saved": list(files), "folder": panel.recordings_dir})


def _write_new_file(path, content):
    """Writes a file that must not exist yet (no link is followed)."""
    try:
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    except FileExistsError:
        raise RequestError(409, f"{os.path.basename(path)} already exists in the recordings folder: choose another name")
    except OSError as error:
        raise RequestError(500, f"cannot write {path}: {error.strerror}")
    with os.fdopen(descriptor, "wb") as written:
        written.write(content)


async def get_live(request):
    panel = request.app["panel"]
    if request.headers.getall("Sec-WebSocket-Version", []) not in ([], [WEBSOCKET_VERSION]):
        raise RequestError(426, f"only WebSocket version {WEBSOCKET_VERSION} is spoken here",
                           headers={"Sec-WebSocket-Version": WEBSOCKET_VERSION})
    if len(panel.clients) >= MAX_LIVE_CLIENTS:
        raise RequestError(503, f"at most {MAX_LIVE_CLIENTS} live pages at once")
    socket = web.WebSocketResponse(heartbeat=30, max_msg_size=MAX_BODY_BYTES)
    await socket.prepare(request)
    await panel.join(socket)
    try:
        async for message in socket:
            if message.type == WSMsgType.ERROR:
                break  # the page only listens; anything it sends is ignored
    finally:
        panel.leave(socket)
    return socket


async def get_static(request):
    file_name, content_type = STATIC_FILES[request.path]
    with open(os.path.join(STATIC_DIR, file_name), "rb") as source:
        return web.Response(body=source.read(), content_type=content_type,
                            headers={"Cache-Control": "no-store"})


# ---------------------------------------------------------------- safety


def own_hosts(bound_host, port):
    """Host header values that name this server; anything else may be a web page
    elsewhere pointing a browser at us (DNS rebinding)."""
    names = {bound_host if ":" not in bound_host else f"[{bound_host}]"}
    if bound_host in ("127.0.0.1", "::1", "localhost"):
        names.update(LOOPBACK_NAMES)
    return {f"{name}:{port}" for name in names}


def refusal(request):
    """Why a request is refused before any handler sees it, or None. A request
    that could be read two ways is refused rather than guessed at (aiohttp itself
    refuses a second Host header)."""
    if not request.raw_path.startswith("/") or request.raw_path.startswith("//"):
        return RequestError(400, f"the request target '{printable(request.raw_path)}' is not a path on this server")
    allowed = request.app["allowed_hosts"]
    host = request.headers.get("Host", "")
    if host not in allowed:
        return RequestError(403, f"Host '{printable(host)}' is not this server")
    origins = request.headers.getall("Origin", [])
    if len(origins) > 1:
        return RequestError(403, "more than one Origin header")
    if origins and origins[0].removeprefix("http://") not in allowed:
        return RequestError(403, f"Origin '{printable(origins[0])}' is not this server")
    return None


def error_response(error):
    body = {"error": error.message}
    if error.gauge:
        body["gauge"] = error.gauge
    response = web.json_response(body, status=error.status, headers=error.headers)
    if error.status == 408:
        response.force_close()  # the rest of the body may still come: not a next request
    return response


@web.middleware
async def refuse_foreign_and_report_errors(request, handler):
    request.app["connections"].head_received(request.protocol)
    try:
        if refused := refusal(request):
            raise refused
        return await handler(request)
    except RequestError as error:
        return error_response(error)
    except web.HTTPRequestEntityTooLarge:
        return web.json_response({"error": f"the body is larger than {MAX_BODY_BYTES} bytes"}, status=413)
    except web.HTTPException as error:
        if error.status >= 400:
            return web.json_response({"error": error.reason}, status=error.status)
        raise


@dataclasses.dataclass(frozen=True)
class ConnectionLimits:
    header_seconds: float = HEADER_TIMEOUT_SECONDS
    body_seconds: float = BODY_TIMEOUT_SECONDS
    idle_seconds: float = IDLE_TIMEOUT_SECONDS
    connections: int = MAX_CONNECTIONS
    connections_per_client: int = MAX_CONNECTIONS_PER_CLIENT


def plain_response(status, reason, message):
    """A whole HTTP response written straight to a connection no handler serves."""
    body = json.dumps({"error": message}).encode()
    return (f"HTTP/1.1 {status} {reason}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


class ConnectionLog:
    """What aiohttp reports about one connection, as one line naming the client:
    a malformed request is the client's mistake, not worth a traceback."""

    def __init__(self, peer):
        self.peer = peer

    def debug(self, *args, **kwargs):
        pass

    def exception(self, message, *args, exc_info=None, **kwargs):
        if isinstance(exc_info, HttpProcessingError):
            log(f"{self.peer}: malformed request: {printable(exc_info.message or str(exc_info))}")
        else:  # a fault in this program: its traceback is wanted
            server_logger.exception(message, *args, exc_info=exc_info, **kwargs)


class ConnectionGuard:
    """Counts connections, total and per client address, and closes those that
    take too long to send a request head."""

    def __init__(self, limits):
        self.limits = limits
        self.total = 0
        self.per_client = collections.Counter()
        self.awaiting_head = {}  # aiohttp's protocol -> its GuardedConnection

    def admit(self, client):
        """None if the client may open one more connection, else why not."""
        if self.per_client[client] >= self.limits.connections_per_client:
            return f"at most {self.limits.connections_per_client} connections from one client"
        if self.total >= self.limits.connections:
            return f"at most {self.limits.connections} connections at once"
        self.total += 1
        self.per_client[client] += 1
        return None

    def release(self, client):
        self.total -= 1
        self.per_client[client] -= 1
        if not self.per_client[client]:
            del self.per_client[client]

    def head_received(self, protocol):
        connection = self.awaiting_head.pop(protocol, None)
        if connection:
            connection.head_received()


class GuardedConnection(asyncio.Protocol):
    """One client connection: admitted by the guard, then handed to aiohttp's
    protocol, which sees every event of the connection as if it had it alone.
    Later requests on a kept-alive connection are timed by aiohttp's own idle
    time-out."""

    def __init__(self, guard, make_protocol):
        self.guard = guard
        self.make_protocol = make_protocol
        self.inner = None
        self.transport = None
        self.client = None
        self.head_timer = None

    def connection_made(self, transport):
        self.transport = transport
        peer = transport.get_extra_info("peername") or ("unknown", 0)
        self.client = peer[0]
        peer_name = f"{peer[0]}:{peer[1]}" if ":" not in peer[0] else f"[{peer[0]}]:{peer[1]}"
        seconds = self.guard.limits.header_seconds
        if reason := self.guard.admit(self.client):
            self.refuse(peer_name, reason, seconds)
            return
        self.inner = self.make_protocol()
        self.inner.logger = ConnectionLog(peer_name)
        self.inner.connection_made(transport)
        self.guard.awaiting_head[self.inner] = self
        self.head_timer = asyncio.get_running_loop().call_later(seconds, self.head_too_slow, peer_name)

    def refuse(self, peer_name, reason, seconds):
        """Answers 503 and ends the connection. What the client sends meanwhile is
        read and dropped: closing with it unread would reset the connection, and
        the client could lose the answer."""
        log(f"{peer_name}: connection refused: {reason}")
        self.transport.write(plain_response(503, "Service Unavailable", reason))
        self.transport.write_eof()
        self.head_timer = asyncio.get_running_loop().call_later(seconds, self.transport.close)

    def head_received(self):
        self.head_timer.cancel()

    def head_too_slow(self, peer_name):
        seconds = self.guard.limits.header_seconds
        log(f"{peer_name}: connection closed: no complete request head within {seconds:g} s")
        self.transport.write(plain_response(408, "Request Timeout", f"no complete request head within {seconds:g} s"))
        self.transport.close()

    def connection_lost(self, exc):
        self.head_timer.cancel()
        if self.inner is None:
            return
        self.guard.release(self.client)
        self.guard.awaiting_head.pop(self.inner, None)
        self.inner.connection_lost(exc)

    def data_received(self, data):
        if self.inner:
            self.inner.data_received(data)

    def eof_received(self):
        return self.inner.eof_received() if self.inner else None

    def pause_writing(self):
        if self.inner:
            self.inner.pause_writing()

    def resume_writing(self):
        if self.inner:
            self.inner.resume_writing()


class GuardedSite(web.BaseSite):
    """A TCP listener whose connections pass the application's ConnectionGuard."""

    def __init__(self, runner, host, port, guard):
        super().__init__(runner)
        self.host = host
        self.port = port
        self.guard = guard

    @property
    def name(self):
        return f"http://{self.host}:{self.port}"

    async def start(self):
        await super().start()
        make_protocol = self._runner.server
        self._server = await asyncio.get_running_loop().create_server(
            lambda: GuardedConnection(self.guard, make_protocol), self.host, self.port, reuse_address=True)


def make_app(panel, limits):
    # aiohttp refuses a body as large as client_max_size: one byte more lets
    # MAX_BODY_BYTES itself through.
    app = web.Application(middlewares=[refuse_foreign_and_report_errors], client_max_size=MAX_BODY_BYTES + 1)
    app["panel"] = panel
    app["limits"] = limits
    app["connections"] = ConnectionGuard(limits)
    app["allowed_hosts"] = set()
    for path in STATIC_FILES:
        app.router.add_get(path, get_static)
    app.router.add_get("/api/panel", get_panel)
    app.router.add_get("/api/gauges/{name}/frame.png", get_frame)
    app.router.add_get("/api/gauges/{name}/inspect", get_inspect)
    app.router.add_post("/api/gauges/{name}/mouse", post_mouse)
    app.router.add_post("/api/windows/{name}/mouse", post_window_mouse)
    app.router.add_get("/api/windows/{name}/background.png", get_window_background)
    app.router.add_post("/api/variables", post_variables)
    app.router.add_post("/api/fly", post_fly)
    app.router.add_get("/api/events", get_events)
    app.router.add_post("/api/reset", post_reset)
    app.router.add_get("/api/live", get_live)
    app.router.add_get("/api/recording", get_recording)
    app.router.add_post("/api/recording/start", post_recording_start)
    app.router.add_post("/api/recording/expect", post_recording_expect)
    app.router.add_post("/api/recording/stop", post_recording_stop)
    app.router.add_get("/api/recording/scenario", get_recording_scenario)
    app.router.add_post("/api/recording/save", post_recording_save)

    async def stop_panel(app):
        await panel.stop()

    app.on_shutdown.append(stop_panel)
    return app


# ---------------------------------------------------------------- start-up


def path_word(path):
    """A path as the scenario language quotes a word, so that a folder with a space
    in its name is one word."""
    quoted = os.fsencode(path).replace(b"\\", b"\\\\").replace(b'"', b'\\"')
    return b'"' + quoted + b'"'


def load_line(path, name):
    """The engine's load command for a module, its path one word."""
    return b"load " + path_word(path) + b" " + name.encode()


def panel_line(path):
    """The engine's panel command for a panel file, its path one word."""
    return b"panel " + path_word(path)


def gauge_modules(paths):
    """(name, path) for each module, names unique and fit for a command line."""
    modules = []
    names = set()
    for path in paths:
        if not os.path.isfile(path):
            raise SystemExit(f"gauge-host serve: {path}: no such file")
        # A line break would end the engine's command early; bytes that are no UTF-8
        # (a file name is bytes) pass as they are.
        if any(byte < 0x20 or byte == 0x7F for byte in os.fsencode(path)):
            raise SystemExit(f"gauge-host serve: {printable(path, 200)}: a module path must not hold control characters")
        stem = re.sub(r"[^A-Za-z0-9_.-]", "_", os.path.splitext(os.path.basename(path))[0])[:60] or "gauge"
        name, number = stem, 2
        while name in names:
            name, number = f"{stem}-{number}", number + 1
        names.add(name)
        modules.append((name, os.path.abspath(path)))
    return modules


def is_loopback(host):
    try:
        return host == "localhost" or ipaddress.ip_address(host).is_loopback
    except ValueError:  # a host name: it may resolve to anything
        return False


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="gauge-host serve",
        description="Serves a live panel of gauge modules at http://HOST:PORT/ (default: the gauges the build "
                    f"lists in {GAUGE_LIST} beside the host).")
    parser.add_argument("modules", nargs="*", metavar="MODULE",
                        help=f"gauge modules to load, or one panel file (NAME{PANEL_SUFFIX}): its windows, "
                             "backgrounds and gauges where it puts them")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help="port (default 8765; 0: any free port)")
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to bind (default 127.0.0.1; anything else lets other machines drive the panel)")
    parser.add_argument("--engine", default=DEFAULT_ENGINE,
                        help="the host program, run as 'PROGRAM engine' (default: gauge-host beside this page)")
    parser.add_argument("--dist", default=None,
                        help=f"where the default modules and {GAUGE_LIST} are, where a panel file's modules are "
                             "found, and where the build writes the modules (default: the engine's folder)")
    parser.add_argument("--fpu-control", default=None, help="x87 control word for module code, passed to the engine")
    parser.add_argument("--no-sandbox", action="store_true",
                        help="the engine runs module code unconfined, where the kernel cannot confine it")
    parser.add_argument("--timeout", type=float, default=COMMAND_TIMEOUT_SECONDS,
                        help="seconds the engine may take to answer one command (default 15)")
    parser.add_argument("--frame-rate", type=float, default=None,
                        help="live frames per second (default: the panel's rate, as the engine gives it)")
    watching = parser.add_argument_group("rebuilding (--watch)")
    watching.add_argument("--watch", action="store_true",
                          help="rebuild and reload a gauge when its sources change: a gauge project's files, "
                               "or gauges/NAME/ and framework/ in the source tree")
    watching.add_argument("--source", metavar="DIR",
                          help="the project or source tree (default: the one the modules' build folder was "
                               "configured from, else the parent of the modules' folder)")
    watching.add_argument("--build-dir", metavar="DIR",
                          help="its configured CMake build (default: the modules' folder when it is one, "
                               "else SOURCE/build)")
    watching.add_argument("--cmake", default="cmake", metavar="PROGRAM",
                          help="run as 'PROGRAM --build BUILD --target modules' (default cmake)")
    watching.add_argument("--watch-interval", type=float, default=WATCH_INTERVAL_SECONDS, metavar="SECONDS",
                          help=f"between looks at the sources (default {WATCH_INTERVAL_SECONDS:g})")
    parser.add_argument("--recordings", metavar="DIR", default=None,
                        help="the folder where recorded sessions are saved (default: none; a recording can "
                             "still be downloaded)")
    limits = parser.add_argument_group("connection limits")
    limits.add_argument("--header-timeout", type=float, default=HEADER_TIMEOUT_SECONDS, metavar="SECONDS",
                        help=f"to send a request head after connecting (default {HEADER_TIMEOUT_SECONDS:g})")
    limits.add_argument("--body-timeout", type=float, default=BODY_TIMEOUT_SECONDS, metavar="SECONDS",
                        help=f"to send a request body (default {BODY_TIMEOUT_SECONDS:g})")
    limits.add_argument("--idle-timeout", type=float, default=IDLE_TIMEOUT_SECONDS, metavar="SECONDS",
                        help=f"a kept-alive connection may wait for its next request (default {IDLE_TIMEOUT_SECONDS:g})")
    limits.add_argument("--max-connections", type=int, default=MAX_CONNECTIONS, metavar="N",
                        help=f"open at once (default {MAX_CONNECTIONS})")
    limits.add_argument("--max-connections-per-client", type=int, default=MAX_CONNECTIONS_PER_CLIENT, metavar="N",
                        help=f"open at once from one address (default {MAX_CONNECTIONS_PER_CLIENT})")
    arguments = parser.parse_args(argv)
    if not 0 <= arguments.port <= 65535:
        parser.error("--port must be from 0 to 65535")
    if not 0 < arguments.timeout <= 600:
        parser.error("--timeout must be above 0 and at most 600 seconds")
    if arguments.frame_rate is not None and not is_frame_rate(arguments.frame_rate):
        parser.error(f"--frame-rate must be above 0 and at most {MAX_FRAME_RATE:g}")
    for option in ("header_timeout", "body_timeout", "idle_timeout"):
        if not 0 < getattr(arguments, option) <= 3600:
            parser.error(f"--{option.replace('_', '-')} must be above 0 and at most 3600 seconds")
    for option in ("max_connections", "max_connections_per_client"):
        if not 1 <= getattr(arguments, option) <= 100000:
            parser.error(f"--{option.replace('_', '-')} must be from 1 to 100000")
    if arguments.recordings is not None:
        if not os.path.isdir(arguments.recordings):
            parser.error(f"--recordings {arguments.recordings}: no such folder")
        arguments.recordings = os.path.abspath(arguments.recordings)
    if not 0 < arguments.watch_interval <= 60:
        parser.error("--watch-interval must be above 0 and at most 60 seconds")
    if not arguments.watch:
        for option in ("source", "build_dir"):
            if getattr(arguments, option) is not None:
                parser.error(f"--{option.replace('_', '-')} goes with --watch")
    arguments.dist = arguments.dist or os.path.dirname(os.path.abspath(arguments.engine))
    arguments.panel = None
    if any(path.endswith(PANEL_SUFFIX) for path in arguments.modules):
        if len(arguments.modules) != 1:
            parser.error("a panel file is served alone: its gauges are the panel's")
        if arguments.watch:
            parser.error("--watch rebuilds modules served by name, not a panel file's")
        if not os.path.isfile(arguments.modules[0]):
            parser.error(f"{arguments.modules[0]}: no such file")
        arguments.panel = os.path.abspath(arguments.modules.pop())
    elif not arguments.modules:
        arguments.modules = [os.path.join(arguments.dist, name + MODULE_SUFFIX)
                             for name in listed_gauges(arguments.dist)]
    return arguments


def rebuilder_for(arguments, modules, panel):
    """With --watch: the Rebuilder of the served gauges this build makes, a gauge
    project's or this source tree's. Stops with one line when there is no such
    build or no such gauge."""
    folder = modules_folder(modules, arguments.dist)
    try:
        layout = rebuild.find_layout(folder, arguments.source, arguments.build_dir, arguments.cmake)
    except rebuild.LayoutError as error:
        raise SystemExit(f"gauge-host serve: --watch: {error}")
    gauges = rebuild.watched_gauges(layout, modules)
    if not gauges:
        built_from = layout.source if layout.project else f"{layout.source}/{rebuild.GAUGE_SOURCES}/NAME/"
        raise SystemExit(f"gauge-host serve: --watch: no served module is built from {built_from} into {folder}")
    log(f"watching {layout.source} for {', '.join(gauges)}; building in {layout.build}")
    return rebuild.Rebuilder(layout, gauges, arguments.watch_interval, panel.build_started, panel.build_finished)


def modules_folder(modules, dist):
    """Where the served modules are, when they share one folder; else DIST."""
    folders = {os.path.dirname(path) for _, path in modules}
    return folders.pop() if len(folders) == 1 else dist


def listed_gauges(dist):
    """The gauge names the build listed in DIST/gauges.txt, in its order."""
    path = os.path.join(dist, GAUGE_LIST)
    try:
        with open(path, encoding="utf-8") as listing:
            lines = listing.read().splitlines()
    except (OSError, UnicodeDecodeError) as error:
        reason = error.strerror if isinstance(error, OSError) else "not UTF-8 text"
        raise SystemExit(f"gauge-host serve: {path}: {reason}; name the modules to serve")
    names = []
    for number, line in enumerate(lines, 1):
        name = line.strip()
        if not name:
            continue
        if not GAUGE_NAME_PATTERN.match(name):
            raise SystemExit(f"gauge-host serve: {path}:{number}: '{printable(name, 60)}' is not a gauge name")
        names.append(name)
    if not names:
        raise SystemExit(f"gauge-host serve: {path}: lists no gauge; name the modules to serve")
    return names


def connection_limits(arguments):
    return ConnectionLimits(header_seconds=arguments.header_timeout, body_seconds=arguments.body_timeout,
                            idle_seconds=arguments.idle_timeout, connections=arguments.max_connections,
                            connections_per_client=arguments.max_connections_per_client)


async def serve(arguments):
    # A stop asked for by SIGTERM ends the server as Ctrl-C does: the engine's whole
    # session goes with it.
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, asyncio.current_task().cancel)
    modules = gauge_modules(arguments.modules)
    engine = Engine(arguments.engine, modules, arguments.fpu_control, arguments.timeout, arguments.no_sandbox,
                    arguments.panel, arguments.dist)
    panel = Panel(engine, arguments.frame_rate)
    panel.recordings_dir = arguments.recordings
    try:
        await serve_panel(arguments, modules, panel)
    finally:
        await panel.stop()


async def serve_panel(arguments, modules, panel):
    engine = panel.engine
    if arguments.watch:
        panel.rebuilder = rebuilder_for(arguments, modules, panel)
    await panel.start()
    if engine.unstartable:
        raise SystemExit(f"gauge-host serve: {engine.down['error']}")
    limits = connection_limits(arguments)
    app = make_app(panel, limits)
    # A body not read by its handler is drained for at most the body time-out.
    runner = web.AppRunner(app, access_log=None, keepalive_timeout=limits.idle_seconds,
                           lingering_time=limits.body_seconds)
    await runner.setup()
    site = GuardedSite(runner, arguments.host, arguments.port, app["connections"])
    try:
        await site.start()
    except OSError as error:
        raise SystemExit(f"gauge-host serve: cannot listen on {arguments.host}:{arguments.port}: {error.strerror}")
    port = runner.addresses[0][1]
    app["allowed_hosts"].update(own_hosts(arguments.host, port))
    for name, message in engine.load_errors.items():
        log(about_gauge(name, message))
    if engine.down:
        log(engine.down["error"])
    shown_host = arguments.host if ":" not in arguments.host else f"[{arguments.host}]"
    print(f"gauge-host serve: {len(panel.gauges)} gauges at http://{shown_host}:{port}/", flush=True)
    try:
        await (panel.rebuilder.run() if panel.rebuilder else asyncio.Event().wait())
    finally:
        await runner.cleanup()


def main(argv):
    arguments = parse_arguments(argv)
    if not is_loopback(arguments.host):
        print(f"gauge-host serve: warning: listening on {arguments.host}, not only this machine: anyone who can "
              "reach it can drive the panel", file=sys.stderr, flush=True)
    try:
        asyncio.run(serve(arguments))
    except (KeyboardInterrupt, asyncio.CancelledError):
        pass


if __name__ == "__main__":
    main(sys.argv[1:])
