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
afresh; `panel` counts each gauge's reloads."""

import base64
import hashlib
import json
import os
import struct
import sys
import time
import zlib

WIDTH, HEIGHT = 40, 30
# What the fake simulation tells the page about its variables: the position and a
# range that an event keeps one variable in.
SIMULATION = {"latitude": {"token": "0x47", "per_degree": 100.0, "lowest": -90, "highest": 90},
              "longitude": {"token": "0x48", "per_degree": 200.0, "lowest": 0, "highest": 360},
              "heading": {"token": "0x56", "lowest": 0, "highest": 360},
              "ranges": {"0x80": {"lowest": 0, "highest": 16384, "set_by": "0x1011C"}}}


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
        self.gauges[name] = {"file": path, "clicks": 0, "faulted": False, "tint": tint(path), "reloads": 0}
        return {"ok": True, "gauge": name}

    def reload(self, name):
        if name not in self.gauges:
            raise LookupError(f"unknown gauge '{name}'")
        gauge = self.gauges[name]
        gauge.update(clicks=0, faulted=False, tint=tint(gauge["file"]), reloads=gauge["reloads"] + 1)
        return {"ok": True}

    def gauge(self, name):
        if name not in self.gauges:
            raise LookupError(f"no gauge '{name}'")
        gauge = self.gauges[name]
        if gauge["faulted"]:
            raise LookupError(f"gauge '{name}' has faulted")
        return gauge

    def mouse(self, action, name, x, y):
        gauge = self.gauge(name)
        kind = os.path.basename(gauge["file"])
        if kind.startswith("faulting"):
            gauge["faulted"] = True
            return {"ok": False, "error": "illegal instruction at 0x10001234 in the mouse callback", "gauge": name}
        if kind.startswith("crash"):
            sys.stderr.write("fake engine: crashing on purpose\n")
            sys.stderr.flush()
            os._exit(3)
        if kind.startswith("hang"):
            time.sleep(3600)
        if not (0 <= int(x) < 20 and 0 <= int(y) < 15):
            return {"ok": True, "result": None, "events": []}
        gauge["clicks"] += 1
        event = {"id": "0x10000", "value": int(y)}
        self.events.append(event)
        return {"ok": True, "result": 1, "events": [event]}

    def panel(self):
        return {"ok": True, "variables": self.variables, "simulation": SIMULATION, "panel_colour": [1, 2, 3],
                "gauges": [
            {"name": name, "file": gauge["file"], "width": WIDTH, "height": HEIGHT, "faulted": gauge["faulted"],
             "reloads": gauge["reloads"],
             "mouse_areas": [{"x": 0, "y": 0, "width": 20, "height": 15, "cursor": 5, "click": True,
                              "drag": True}], "variables": ["0x56", "0x80"]}
            for name, gauge in self.gauges.items()]}

    def picture(self, name):
        gauge = self.gauge(name)
        shade = (gauge["clicks"] * 40) % 256
        heading = int(self.variables.get("0x56", 0.0)) % 256
        return {"ok": True, "png": base64.b64encode(png(WIDTH, HEIGHT, (shade, heading, gauge["tint"]))).decode()}

    def run(self, words):
        command, arguments = words[0], words[1:]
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
            self.gauge(arguments[0])
            return {"ok": True, "inspect": {"elements": [{"kind": "static image", "children": []}]}}
        if command == "events":
            return {"ok": True, "events": self.events}
        if command == "reset":
            self.__init__()
            return {"ok": True}
        return {"ok": False, "error": f"unknown command '{command}'"}


def main():
    fake = Fake()
    for line in sys.stdin:
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        try:
            reply = fake.run(words)
        except (LookupError, ValueError, IndexError, TypeError) as error:
            reply = {"ok": False, "error": str(error)}
        print(json.dumps(reply), flush=True)


if __name__ == "__main__":
    main()
