#!/usr/bin/python3
"""A stand-in for `gauge-host engine` in the front end's tests: the same line
protocol, tiny made-up gauges, and misbehaviour on demand by module name:

  faulting.gau  a click is a module fault in that gauge (the gauge is faulted after)
  crash.gau     a click ends the engine process
  hang.gau      a click never gets an answer
  broken.gau    does not load
  deadly.gau    loading it ends the engine process

Each gauge is 40 x 30 pixels with one click+drag area at (0, 0) 20 x 15; its
picture is one colour that changes with every click, drag and frame, and with the
module file's bytes. `reload NAME` reads the file again and starts the gauge
afresh. With FAKE_ENGINE_JOURNAL set, every line read is added to that file, so
that a test can tell what the front end asked.

Its replies have the real engine's keys, types and error forms (the engine's
contract test runs one table of lines against both)."""

import base64
import hashlib
import json
import os
import re
import struct
import sys
import time
import zlib

WIDTH, HEIGHT = 40, 30
FRAME_RATE = 20  # not the real panel's 18, so that a test sees the page take it from here
MOUSE_AREA = {"x": 0, "y": 0, "width": 20, "height": 15, "cursor": 5, "css_cursor": "pointer", "click": True,
              "drag": True, "events": "click+drag", "event_mask": 0x20800000, "callback": True}
# What the fake simulation tells the page about its variables: the position and a
# range that an event keeps one variable in.
SIMULATION = {"latitude": {"token": "0x47", "per_degree": 100.0, "lowest": -90, "highest": 90},
              "longitude": {"token": "0x48", "per_degree": 200.0, "lowest": 0, "highest": 360},
              "heading": {"token": "0x56", "lowest": 0, "highest": 360},
              "ranges": {"0x80": {"lowest": 0, "highest": 16384, "set_by": "0x1011C"}}}


# The engine's own commands and how many words follow each; any other count is an
# unknown command, as the engine has it.
OWN_COMMANDS = {"panel": 0, "events": 0, "reset": 0, "picture": 1, "inspect": 1, "reload": 1}


class Refusal(Exception):
    """A command refused because of a gauge's module: the reply names the gauge."""

    def __init__(self, message, gauge):
        super().__init__(message)
        self.gauge = gauge


def whole_number(word):
    try:
        return int(word, 0)
    except ValueError:
        raise ValueError(f"'{word}' is not a whole number") from None


def png(width, height, rgb):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def tint(path):
    """A colour channel that follows the module file's bytes."""
    with open(path, "rb") as module:
        return zlib.crc32(module.read()) & 0xFF


class Fake:
    def __init__(self):
        self.gauges = {}  # name -> {"file", "clicks", "faulted"}
        self.variables = {"0x56": 0.0}
        self.events = []
        self.frames = 0

    def load(self, path, name=None):
        name = name or os.path.splitext(os.path.basename(path))[0]
        if os.path.basename(path).startswith("broken"):
            return {"ok": False, "error": f"{path}: not a gauge module"}
        if os.path.basename(path).startswith("deadly"):
            sys.stderr.write("fake engine: dying while loading on purpose\n")
            sys.stderr.flush()
            os._exit(4)
        self.gauges[name] = {"file": path, "clicks": 0, "fault": None, "tint": tint(path)}
        return {"ok": True}

    def reload(self, name):
        gauge = self.known(name)
        gauge.update(clicks=0, fault=None, tint=tint(gauge["file"]))
        return {"ok": True}

    def known(self, name):
        if name not in self.gauges:
            raise LookupError(f"unknown gauge '{name}'")
        return self.gauges[name]

    def working(self, name):
        """The gauge, or a Refusal naming it when it has faulted."""
        gauge = self.known(name)
        if gauge["fault"]:
            raise Refusal(f"{name} has faulted: {gauge['fault']}", name)
        return gauge

    def mouse(self, action, name, x, y):
        x, y = whole_number(x), whole_number(y)
        gauge = self.working(name)
        if not (0 <= x < WIDTH and 0 <= y < HEIGHT):
            raise LookupError(f"({x}, {y}) lies outside {name} ({WIDTH} x {HEIGHT})")
        kind = os.path.basename(gauge["file"])
        if kind.startswith("faulting"):
            gauge["fault"] = "illegal instruction at 0x10001234 in the mouse callback"
            raise Refusal(f"{name}: {gauge['fault']}", name)
        if kind.startswith("crash"):
            sys.stderr.write("fake engine: crashing on purpose\n")
            sys.stderr.flush()
            os._exit(3)
        if kind.startswith("hang"):
            time.sleep(3600)
        if not (0 <= x < MOUSE_AREA["width"] and 0 <= y < MOUSE_AREA["height"]):
            return {"ok": True, "result": None, "events": []}
        gauge["clicks"] += 1
        event = {"id": "0x10000", "value": y}
        self.events.append(event)
        return {"ok": True, "result": 1, "events": [event]}

    def panel(self):
        return {"ok": True, "variables": self.variables, "simulation": SIMULATION, "panel_colour": [1, 2, 3],
                "frame_rate": FRAME_RATE, "gauges": [
            {"name": name, "file": gauge["file"], "width": WIDTH, "height": HEIGHT, "faulted": bool(gauge["fault"]),
             "mouse_areas": [MOUSE_AREA], "variables": ["0x56", "0x80"]}
            for name, gauge in self.gauges.items()]}

    def picture(self, name):
        """A gauge that faulted still shows what it last drew."""
        gauge = self.known(name)
        shade = (gauge["clicks"] * 40) % 256
        heading = int(self.variables.get("0x56", 0.0)) % 256
        return {"ok": True, "png": base64.b64encode(png(WIDTH, HEIGHT, (shade, heading, gauge["tint"]))).decode()}

    def inspect(self, name):
        """A document with the keys and types `inspect --json` gives."""
        gauge = self.known(name)
        element = {"depth": 0, "kind": "static image", "bitmap": 4096, "position": [0, 0], "flags": 0,
                   "failures": []}
        cell = dict(element, depth=1, kind="string", bitmap=None)
        area = {key: value for key, value in MOUSE_AREA.items() if key != "css_cursor"}
        return {"ok": True, "inspect": {
            "file": gauge["file"], "gauge": {"name": name, "header_version": 610, "nominal_width": 100},
            "module": {"exports": name + ".gau", "mapped_at": 0x10000000, "preferred_base": 0x10000000,
                       "imports": []},
            "elements": [element, cell], "mouse_areas": [area], "resources": []}}

    def reset(self):
        """Every gauge loaded afresh from its file; variables and the log cleared."""
        files = {name: gauge["file"] for name, gauge in self.gauges.items()}
        self.__init__()
        for name, path in files.items():
            self.load(path, name)
        return {"ok": True}

    def run(self, words):
        command, arguments = words[0], words[1:]
        # A panel file, and presses at a window's points: the fake reads no panel file.
        if command == "panel" and len(arguments) == 1:
            problem = "No such file or directory" if not os.path.exists(arguments[0]) else "the fake reads no panel file"
            return {"ok": False, "error": f"cannot read panel {arguments[0]} ({problem})"}
        if command in ("click-at", "drag-at"):
            return {"ok": False, "error": f"{command} needs a panel: no 'panel FILE' before it"}
        if OWN_COMMANDS.get(command, len(arguments)) != len(arguments):
            return {"ok": False, "error": f"unknown command '{command}'"}
        if command == "load":
            return self.load(*arguments)
        if command == "reload":
            return self.reload(*arguments)
        if command == "set":
            token = int(arguments[0], 0)
            self.variables[f"0x{token:X}"] = float(arguments[1])
            return {"ok": True}
        if command in ("click", "drag"):
            return self.mouse(command, *arguments)
        if command == "frame":
            self.frames += int(arguments[0]) if arguments else 1
            return {"ok": True}
        if command == "fly":
            seconds, knots = float(arguments[0]), float(arguments[1])
            self.variables["0x47"] = self.variables.get("0x47", 0.0) + seconds * knots
            return {"ok": True}
        if command == "panel":
            return self.panel()
        if command == "picture":
            return self.picture(arguments[0])
        if command == "picture-changed":
            reply = self.picture(arguments[0])
            digest = hashlib.sha1(reply["png"].encode()).hexdigest()[:16]
            return {"ok": True, "same": True} if digest == arguments[1] else {**reply, "digest": digest}
        if command == "inspect":
            return self.inspect(arguments[0])
        if command == "events":
            return {"ok": True, "events": self.events}
        if command == "reset":
            return self.reset()
        return {"ok": False, "error": f"unknown command '{command}'"}


ENGINE_WORD = re.compile(r'"((?:\\.|[^"\\])*)"|(\S+)')


def engine_words(line):
    """The line's words as the engine splits them: "..." is one word (a module path
    with a space in it, \\" and \\\\ inside), and a word starting with # begins a
    comment."""
    words = []
    for word in ENGINE_WORD.finditer(line):
        if word.group(2) is not None:
            if word.group(2).startswith("#"):
                break
            words.append(word.group(2))
        else:
            words.append(re.sub(r"\\(.)", r"\1", word.group(1)))
    return words


def main():
    fake = Fake()
    journal = os.environ.get("FAKE_ENGINE_JOURNAL")
    for line in sys.stdin:
        if journal:
            with open(journal, "a") as lines:
                lines.write(line)
        words = engine_words(line)
        if not words:
            continue
        try:
            reply = fake.run(words)
        except Refusal as refusal:
            reply = {"ok": False, "error": str(refusal), "gauge": refusal.gauge}
        except (LookupError, ValueError, IndexError, TypeError) as error:
            reply = {"ok": False, "error": str(error)}
        print(json.dumps(reply), flush=True)


if __name__ == "__main__":
    main()
