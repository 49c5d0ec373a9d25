"""One table of engine lines run against the real engine and against the fake the
front end's tests use (tests/serve/fake_engine.py): both must answer each line as
the table says, and with replies of the same shape (the same keys, the same JSON
types), so that the fake cannot drift from the engine the page really talks to.

Both engines get the same lines, naming the same files: good.gau (a real gauge:
velnor), faulting.gau (a gauge whose click stops in its module code) and broken.gau
(not a module). The fake chooses its behaviour by those names.

usage: engine_contract_test.py GAUGE_HOST FAKE_ENGINE GOOD_MODULE FAULTING_MODULE
"""
import base64
import dataclasses
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from typing import Callable, Optional

GAUGE_HOST, FAKE_ENGINE, GOOD_MODULE, FAULTING_MODULE = (os.path.abspath(path) for path in sys.argv[1:5])
TOKEN = re.compile(r"^0x[0-9A-F]+$")
CSS_CURSORS = {"pointer", "default", "crosshair"}


@dataclasses.dataclass
class Expected:
    """What a reply must be, whichever engine sends it."""
    ok: bool = True
    gauge: Optional[str] = None  # the gauge a refusal blames
    error: Optional[str] = None  # the whole message
    error_start: Optional[str] = None  # how the message starts, where the rest is the module's
    exactly: Optional[dict] = None  # the whole reply
    check: Optional[Callable] = None  # check(test, reply, last panel reply) for what else holds


def panel_lists(*gauges):
    """A check of a panel reply: these gauges, in load order, each (name, faulted)."""
    def check(test, reply, _):
        test.assertEqual([(gauge["name"], gauge["faulted"]) for gauge in reply["gauges"]], list(gauges))
        test.assertGreater(reply["frame_rate"], 0)
        for gauge in reply["gauges"]:
            for area in gauge["mouse_areas"]:
                test.assertIn(area["css_cursor"], CSS_CURSORS, area)
    return check


def heading_is(degrees):
    def check(test, reply, _):
        test.assertEqual(reply["variables"]["0x56"], degrees)
    return check


def png_of(name):
    """A check of a picture reply: a PNG of the gauge's size as the last panel gave it."""
    def check(test, reply, panel):
        png = base64.b64decode(reply["png"], validate=True)
        test.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        size = struct.unpack(">II", png[16:24])
        [gauge] = [gauge for gauge in panel["gauges"] if gauge["name"] == name]
        test.assertEqual(size, (gauge["width"], gauge["height"]))
    return check


def clicked(test, reply, _):
    test.assertIsInstance(reply["result"], int)
    test.assertTrue(reply["events"], "a click on a working area sends an event")


def inspected(test, reply, _):
    test.assertTrue(reply["inspect"]["elements"])
    test.assertNotIn("css_cursor", reply["inspect"]["mouse_areas"][0], "inspect describes the module alone")


def logged(test, reply, _):
    test.assertTrue(all(TOKEN.match(event["id"]) for event in reply["events"]), reply)


OK = Expected()
UNKNOWN_NOBODY = Expected(ok=False, error="unknown gauge 'nobody'")
# (line, what its reply must be; None: the line gets no reply)
CASES = [
    ("", None),
    ("# a comment", None),
    ("panel", Expected(check=panel_lists())),
    ("load {dir}/good.gau good", Expected(exactly={"ok": True})),
    ("load {dir}/broken.gau broken", Expected(ok=False, error_start="{dir}/broken.gau: ")),
    ("load {dir}/faulting.gau faulting", Expected(exactly={"ok": True})),
    ("panel", Expected(check=panel_lists(("good", False), ("faulting", False)))),
    ("picture good", Expected(check=png_of("good"))),
    ("inspect good", Expected(check=inspected)),
    ("click good 5 5", Expected(check=clicked)),
    ("drag good 25 20", Expected(exactly={"ok": True, "result": None, "events": []})),  # no area there
    ("click good 400 5", Expected(ok=False, error_start="(400, 5) lies outside good (")),
    ("click good x 1", Expected(ok=False, error="'x' is not a whole number")),
    ("click nobody 1 1", UNKNOWN_NOBODY),
    ("picture nobody", UNKNOWN_NOBODY),
    ("inspect nobody", UNKNOWN_NOBODY),
    ("reload nobody", UNKNOWN_NOBODY),
    ("bogus", Expected(ok=False, error="unknown command 'bogus'")),
    ("events extra", Expected(ok=False, error="unknown command 'events'")),
    ("panel {dir}/none.panel", Expected(ok=False, error_start="cannot read panel {dir}/none.panel (No such file")),
    ("click-at main 1 1", Expected(ok=False, error="click-at needs a panel: no 'panel FILE' before it")),
    ("set 0x56 90", Expected(exactly={"ok": True})),
    ("frame", OK),
    ("frame 3", OK),
    ("fly 1 60", OK),
    ("events", Expected(check=logged)),
    ("panel", Expected(check=heading_is(90))),
    ("click faulting 5 5", Expected(ok=False, gauge="faulting", error_start="faulting: ")),
    ("click faulting 5 5", Expected(ok=False, gauge="faulting", error_start="faulting has faulted: ")),
    ("picture faulting", Expected(check=png_of("faulting"))),  # as it was left
    ("panel", Expected(check=panel_lists(("good", False), ("faulting", True)))),
    ("reload faulting", Expected(exactly={"ok": True})),
    ("panel", Expected(check=panel_lists(("good", False), ("faulting", False)))),
    ("reset", Expected(exactly={"ok": True})),
    ("panel", Expected(check=panel_lists(("good", False), ("faulting", False)))),
    ("events", Expected(exactly={"ok": True, "events": []})),
]


def run_engine(command, directory):
    """The replies of one engine to every line of the table, parsed."""
    lines = "".join(line.format(dir=directory) + "\n" for line, _ in CASES)
    done = subprocess.run(command, input=lines, capture_output=True, text=True, timeout=600, cwd=directory)
    if done.returncode != 0:
        raise AssertionError(f"{command[0]} ended with status {done.returncode}: {done.stderr}")
    return [json.loads(line) for line in done.stdout.splitlines()]


# ------------------------------------------------------------------ shapes

ANY = ("any",)  # the elements of an empty list: they fit any shape
NO_TOKENS = {"<token>": ANY}  # an empty object, as variables keyed by token can be


def shape(value):
    """A reply's shape: JSON types, object keys, one merged shape for a list's
    elements (the keys every element has), and one for the values of an object
    keyed by variable tokens, whose keys are data."""
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    if value is None:
        return "null"
    if isinstance(value, str):
        return "string"
    if isinstance(value, list):
        merged = ANY
        for element in value:
            merged = merge(merged, shape(element))
        return ["list", merged]
    if all(TOKEN.match(key) for key in value):
        merged = ANY
        for element in value.values():
            merged = merge(merged, shape(element))
        return {"<token>": merged}
    return {key: shape(element) for key, element in value.items()}


def merge(a, b):
    if a == ANY:
        return b
    if b == ANY or a == b:
        return a
    if isinstance(a, dict) and isinstance(b, dict):
        return {key: merge(a[key], b[key]) for key in a if key in b}
    if isinstance(a, list) and isinstance(b, list):
        return ["list", merge(a[1], b[1])]
    kinds = lambda s: set(s[1]) if isinstance(s, tuple) and s[0] == "one of" else {json.dumps(s)}
    return ("one of", tuple(sorted(kinds(a) | kinds(b))))


def difference(real, fake, where="reply"):
    """Where the two shapes first differ, in words, or None."""
    if ANY in (real, fake) or (NO_TOKENS in (real, fake) and isinstance(real, dict) and isinstance(fake, dict)):
        return None
    if isinstance(real, dict) and isinstance(fake, dict):
        for key in real.keys() - fake.keys():
            return f"{where}: '{key}' only from the engine"
        for key in fake.keys() - real.keys():
            return f"{where}: '{key}' only from the fake"
        for key in real:
            found = difference(real[key], fake[key], f"{where}.{key}")
            if found:
                return found
        return None
    if isinstance(real, list) and isinstance(fake, list):
        return difference(real[1], fake[1], where + "[]")
    if real != fake:
        return f"{where}: {json.dumps(real)} from the engine, {json.dumps(fake)} from the fake"
    return None


class Contract(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = tempfile.TemporaryDirectory()
        cls.addClassCleanup(work.cleanup)
        directory = work.name
        shutil.copyfile(GOOD_MODULE, os.path.join(directory, "good.gau"))
        shutil.copyfile(FAULTING_MODULE, os.path.join(directory, "faulting.gau"))
        with open(os.path.join(directory, "broken.gau"), "w") as broken:
            broken.write("not a module\n")
        cls.directory = directory
        cls.replies = {"engine": run_engine([GAUGE_HOST, "engine"], directory),
                       "fake": run_engine(["/usr/bin/python3", FAKE_ENGINE], directory)}

    def answered(self):
        """[(line, expected, {engine: reply})] for the lines that take a reply."""
        answered = [(line.format(dir=self.directory), expected) for line, expected in CASES if expected]
        for name, replies in self.replies.items():
            self.assertEqual(len(replies), len(answered),
                             f"{name}: one reply for each line but blank and comment lines: {replies}")
        return [(line, expected, {name: replies[at] for name, replies in self.replies.items()})
                for at, (line, expected) in enumerate(answered)]

    def test_each_engine_answers_each_line_as_the_table_says(self):
        for name in self.replies:
            panel = None
            for line, expected, replies in self.answered():
                reply = replies[name]
                with self.subTest(engine=name, line=line):
                    self.meets(reply, expected, panel)
                if "gauges" in reply:
                    panel = reply

    def meets(self, reply, expected, panel):
        if expected.exactly is not None:
            self.assertEqual(reply, expected.exactly)
        self.assertIs(reply["ok"], expected.ok, reply)
        if not expected.ok:
            self.assertIsInstance(reply["error"], str)
            self.assertEqual(reply.get("gauge"), expected.gauge, reply)
            self.assertLessEqual(reply.keys(), {"ok", "error", "gauge"}, reply)
        if expected.error is not None:
            self.assertEqual(reply["error"], expected.error)
        if expected.error_start is not None:
            self.assertTrue(reply["error"].startswith(expected.error_start.format(dir=self.directory)), reply)
        if expected.check:
            expected.check(self, reply, panel)

    def test_the_fake_replies_in_the_engines_shapes(self):
        for line, _, replies in self.answered():
            with self.subTest(line=line):
                self.assertIsNone(difference(shape(replies["engine"]), shape(replies["fake"])),
                                  f"engine: {json.dumps(replies['engine'])[:2000]}\n"
                                  f"fake: {json.dumps(replies['fake'])[:2000]}")


class Shapes(unittest.TestCase):
    """The shape comparison itself: what it must tell apart and what it must not."""

    def test_shapes_that_differ_are_told_and_data_is_not(self):
        cases = [
            ({"ok": True, "x": 1}, {"ok": True, "x": 2.5}, None),
            ({"ok": True, "x": 1}, {"ok": True, "x": "1"}, 'reply.x: "number" from the engine, "string" from the fake'),
            ({"ok": True, "x": 1}, {"ok": True}, "reply: 'x' only from the engine"),
            ({"ok": True}, {"ok": True, "extra": 1}, "reply: 'extra' only from the fake"),
            ({"v": {"0x56": 1, "0x47": 2}}, {"v": {"0x80": 3}}, None),
            ({"v": {"0x56": 1}}, {"v": {"0x56": True}}, 'reply.v.<token>: "number" from the engine, '
                                                         '"boolean" from the fake'),
            ({"l": [{"a": 1, "b": 2}, {"a": 3}]}, {"l": [{"a": 4}]}, None),
            ({"l": [{"a": 1}]}, {"l": [{"a": 1, "b": 2}]}, "reply.l[]: 'b' only from the fake"),
            ({"l": []}, {"l": ["0x56"]}, None),
            ({"v": {}}, {"v": {"0x56": 1}}, None),
            ({"r": None}, {"r": 1}, 'reply.r: "null" from the engine, "number" from the fake'),
        ]
        for real, fake, found in cases:
            with self.subTest(real=real, fake=fake):
                self.assertEqual(difference(shape(real), shape(fake)), found)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
