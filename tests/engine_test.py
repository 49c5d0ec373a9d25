"""gauge-host engine, as the live page's front end drives it: one command a line
in, one JSON object a line out for each.

usage: engine_test.py GAUGE_HOST DIST_DIR FAULTING_GAUGE_DLL
"""
import base64
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

from engine_processes import engine_replies

GAUGE_HOST, DIST, FAULTING = (os.path.abspath(path) for path in sys.argv[1:4])


def engine(*lines):
    """The replies to the lines, parsed; the engine must end with exit 0 at EOF."""
    return engine_replies(GAUGE_HOST, DIST, lines, timeout=120)[0]


class Protocol(unittest.TestCase):
    def test_scenario_commands_answer_ok_and_clicks_tell_their_events(self):
        replies = engine("load velnor.gau", "# a comment gets no reply", "", "load trosmark.gau",
                         "click velnor 58 10", "drag trosmark 220 87", "click velnor 300 50",
                         "frame 2", "fly 1 60", "set 0x56 90")
        self.assertEqual(replies, [
            {"ok": True},
            {"ok": True},
            {"ok": True, "result": 0, "events": [{"id": "0x10000", "value": 0}]},
            {"ok": True, "result": 0, "events": [{"id": "0x1011C", "value": 10419}]},
            {"ok": True, "result": None, "events": []},  # no area under the arrow
            {"ok": True}, {"ok": True}, {"ok": True}])

    def test_frames_and_flights_name_the_events_their_gauges_sent(self):
        # The fixture sends an event a frame while the latitude moves: a flight sends,
        # a still frame does not. One working gauge flies in its own worker; beside
        # another, the panel runs each frame gauge by gauge: the events are the same.
        moving = os.path.join(os.path.dirname(FAULTING), "flight_event_gauge.dll")
        sent = {}
        for panel in (["load mizzel.gau"], []):
            with self.subTest(gauges=len(panel) + 1):
                *_, still, flown, still_again = engine(*panel, f"load {moving} moving", "frame", "fly 0.5 600",
                                                       "frame")
                self.assertEqual((still, still_again), ({"ok": True}, {"ok": True}), "no event, no list")
                self.assertTrue(flown["events"], flown)
                self.assertEqual({json.dumps(event) for event in flown["events"]},
                                 {json.dumps({"gauge": "moving", "id": "0x11020", "value": 1})})
                sent[len(panel)] = flown
        self.assertEqual(sent[0], sent[1])

    def test_panel_lists_gauges_and_the_variables_they_read(self):
        [_, _, _, panel] = engine("load velnor.gau", "load tarvek.gau", "drag tarvek 20 25", "panel")
        self.assertTrue(panel["ok"])
        self.assertEqual([(g["name"], g["width"], g["height"], g["faulted"]) for g in panel["gauges"]],
                         [("velnor", 345, 100, False), ("tarvek", 47, 76, False)])
        self.assertEqual(panel["gauges"][1]["file"], os.path.join(DIST, "tarvek.gau"))
        self.assertEqual(panel["gauges"][0]["mouse_areas"][1],
                         {"x": 53, "y": 0, "width": 20, "height": 35, "cursor": 5, "click": True, "drag": False,
                          "events": "click", "event_mask": 0x20000000, "callback": True, "css_cursor": "pointer"})
        self.assertEqual(len(panel["gauges"][0]["mouse_areas"]), 13)
        self.assertEqual(panel["variables"], {"0x47": 0, "0x48": 0, "0x56": 0, "0x82": 13273})

    def test_panel_tells_each_gauges_tokens_and_the_simulations_units_and_ranges(self):
        [*_, panel] = engine("load trosmark.gau", "load tarvek.gau", "set 0x56 90", "fly 60 3600",
                             "set 0x56 0", "fly 60 3600", "panel")
        self.assertEqual([gauge["variables"] for gauge in panel["gauges"]],
                         [["0x80", "0xA3", "0xC6", "0xE9"], ["0x82"]], "the levers from the left")
        simulation = panel["simulation"]
        self.assertEqual({token: (kept["lowest"], kept["highest"], kept["set_by"])
                          for token, kept in simulation["ranges"].items()},
                         {"0x80": (0, 16384, "0x1011C"), "0xA3": (0, 16384, "0x1011D"),
                          "0xC6": (0, 16384, "0x1011E"), "0xE9": (0, 16384, "0x1011F"),
                          "0x82": (0, 16384, "0x100ED")})
        # 60 nautical miles east along the equator, then 60 north: a degree of each.
        longitude = simulation["longitude"]
        self.assertEqual((longitude["token"], longitude["lowest"], longitude["highest"]), ("0x48", 0, 360))
        self.assertAlmostEqual(panel["variables"]["0x48"] / longitude["per_degree"], 1.0, places=9)
        self.assertAlmostEqual(panel["variables"]["0x47"] / simulation["latitude"]["per_degree"], 1.0, places=9)

    def test_picture_is_the_gauge_as_a_png(self):
        [_, picture] = engine("load mizzel.gau", "picture mizzel")
        png = base64.b64decode(picture["png"])
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual((int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")), (24, 20))
        # Browsers refuse a chunk whose CRC is wrong (the animated PNGs share the writer).
        at, types = 8, []
        while at < len(png):
            length, = struct.unpack(">I", png[at:at + 4])
            kind_and_data = png[at + 4:at + 8 + length]
            self.assertEqual(zlib.crc32(kind_and_data), struct.unpack(">I", png[at + 8 + length:at + 12 + length])[0])
            types.append(kind_and_data[:4])
            at += 12 + length
        self.assertEqual(types, [b"IHDR", b"IDAT", b"IEND"])

    def test_inspect_describes_the_module(self):
        [_, inspect] = engine("load mizzel.gau", "inspect mizzel")
        # What `inspect --json` gives, on the reply's one line.
        document = json.loads(subprocess.run([GAUGE_HOST, "inspect", "--json", os.path.join(DIST, "mizzel.gau")],
                                             capture_output=True, text=True, check=True).stdout)
        del document["file"], document["module"]["mapped_at"]
        del inspect["inspect"]["file"], inspect["inspect"]["module"]["mapped_at"]
        self.assertEqual(inspect["inspect"], document)

    def test_inspect_only_looks(self):
        # Describing a running gauge calls none of its module code: velnor's text,
        # which its install empties, still shows, and the areas are the ones clicks use.
        [_, _, before, inspect, after, panel] = engine("load velnor.gau", "frame", "picture velnor",
                                                       "inspect velnor", "picture velnor", "panel")
        self.assertTrue(inspect["ok"], inspect)
        self.assertEqual(after["png"], before["png"])
        # The panel adds the cursor a page shows to what the module declared.
        self.assertEqual(inspect["inspect"]["mouse_areas"],
                         [{key: value for key, value in area.items() if key != "css_cursor"}
                          for area in panel["gauges"][0]["mouse_areas"]])

    def test_events_and_reset(self):
        replies = engine("load mizzel.gau", "click mizzel 5 5", "set 0x56 3", "events", "reset", "events",
                         "panel", "click mizzel 5 5")
        self.assertEqual(replies[3], {"ok": True, "events": [{"id": "0x1019F", "value": 0}]})
        self.assertEqual(replies[4:6], [{"ok": True}, {"ok": True, "events": []}])
        self.assertEqual(replies[6]["variables"], {})
        self.assertEqual([g["name"] for g in replies[6]["gauges"]], ["mizzel"])
        self.assertTrue(replies[7]["ok"])

    def test_errors_answer_ok_false_and_the_engine_carries_on(self):
        replies = engine("bogus", "load nowhere.gau", "click velnor 1 1", "load mizzel.gau", "click mizzel 99 1",
                         "expect event 0x1019F 0", "picture nobody", "events extra", "click mizzel 5 5")
        errors = [reply.get("error") for reply in replies]
        self.assertEqual(errors[0], "unknown command 'bogus'")
        self.assertIn("nowhere.gau", errors[1])
        self.assertEqual(errors[2:], ["unknown gauge 'velnor'", None, "(99, 1) lies outside mizzel (24 x 20)",
                                      "expected event 0x1019F 0, saw no event", "unknown gauge 'nobody'",
                                      "unknown command 'events'", None])
        self.assertTrue(all(reply["ok"] is False for reply in replies[:3] + replies[4:8]))

    def test_a_faulting_gauge_is_named_and_the_others_keep_working(self):
        with tempfile.TemporaryDirectory() as work:
            replies = engine("load mizzel.gau", f"load {FAULTING} broken", "frame", "click broken 1 1",
                             "click mizzel 5 5", "panel", "picture mizzel", "picture broken",
                             f"render-panel {work}/panel.png")
            panel_written = os.path.exists(os.path.join(work, "panel.png"))
        self.assertEqual(replies[0], {"ok": True})
        for reply in replies[1], replies[3]:
            self.assertEqual((reply["ok"], reply.get("gauge")), (False, "broken"), reply)
        self.assertEqual(replies[1]["error"], "broken: the string callback of the cell at (0, 0) at faulting_gauge.dll+0x1000 stopped with an invalid memory access at faulting_gauge.dll+0x1013")
        self.assertEqual(replies[2], {"ok": True}, "a frame still runs the other gauges")
        self.assertTrue(replies[3]["error"].startswith("broken has faulted: "))
        self.assertEqual(replies[4]["events"], [{"id": "0x1019F", "value": 0}])
        self.assertEqual([(g["name"], g["faulted"]) for g in replies[5]["gauges"]],
                         [("mizzel", False), ("broken", True)])
        self.assertTrue(replies[6]["ok"])
        # Stopped before it had anything to show: the stop is named, not what it left undrawn.
        self.assertEqual(replies[7], {"ok": False, "error": replies[3]["error"], "gauge": "broken"})
        self.assertEqual(replies[8], {"ok": True}, "the panel shows the gauges that can be drawn")
        self.assertTrue(panel_written)


class Conversation(unittest.TestCase):
    """An engine answering one line at a time, so that a line can use an earlier
    reply; it must end with exit 0 when its input closes."""

    def setUp(self):
        self.process = subprocess.Popen([GAUGE_HOST, "engine", "--modules", DIST], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.finish)

    def finish(self):
        self.process.stdin.close()
        self.assertEqual(self.process.wait(120), 0)
        self.process.stdout.close()

    def send(self, *lines):
        replies = []
        for line in lines:
            self.process.stdin.write(line + "\n")
            self.process.stdin.flush()
            replies.append(json.loads(self.process.stdout.readline()))
        return replies


class ChangedPicture(Conversation):
    """`picture-changed NAME DIGEST` sends the gauge's picture only when its pixels
    are not those the asker holds; the engine draws it again only when what it is
    drawn from changed, so these follow the cases where skipping would be wrong."""

    def changed(self, name, held):
        [reply] = self.send(f"picture-changed {name} {held}")
        self.assertTrue(reply["ok"], reply)
        return reply

    def test_a_picture_is_sent_when_the_asker_does_not_hold_it(self):
        self.send("load velnor.gau")
        first = self.changed("velnor", "-")
        self.send("frame 3")
        self.assertEqual(self.changed("velnor", first["digest"]), {"ok": True, "same": True})
        # Nothing changed since, but an asker that lost its copy, or holds another, gets it again.
        self.assertEqual(self.changed("velnor", "-"), first)
        self.assertEqual(self.changed("velnor", "0123456789abcdef"), first)

    def test_what_a_variable_a_click_or_a_new_module_changes_is_sent_as_picture_draws_it(self):
        module = tempfile.TemporaryDirectory()
        self.addCleanup(module.cleanup)
        swapped = os.path.join(module.name, "swapped.gau")
        with open(swapped, "wb") as copy:
            copy.write(read_bytes(os.path.join(DIST, "velnor.gau")))
        self.send(f"load {swapped} velnor")
        held = self.changed("velnor", "-")["digest"]
        for lines in (["set 0x56 90", "frame"], ["click velnor 58 10", "frame"]):
            self.send(*lines)
            reply = self.changed("velnor", held)
            [picture] = self.send("picture velnor")
            self.assertNotEqual(reply["digest"], held, lines)
            self.assertEqual(reply["png"], picture["png"], lines)
            held = reply["digest"]
        with open(swapped, "wb") as copy:
            copy.write(read_bytes(os.path.join(DIST, "mizzel.gau")))
        self.send("reload velnor")
        png = base64.b64decode(self.changed("velnor", held)["png"])
        self.assertEqual((int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")), (24, 20))


# Two windows: velnor shrunk to 70 % and trosmark grown to 130 % in the first,
# tarvek at its own size in the second with mizzel partly over it.
TEST_PANEL = """[window]
name = main
size = 600 420
background = #304050
[gauge]
module = velnor.gau
gauge = velnor
position = 10 10
size = 241 70
[gauge]
module = trosmark.gau
gauge = trosmark
position = 10 90
size = 448 310
[window]
name = side
size = 120 140
[gauge]
module = tarvek.gau
gauge = tarvek
position = 5 5
[gauge]
module = mizzel.gau
gauge = mizzel
position = 30 60
"""


class PanelFile(Conversation):
    """`panel FILE` loads a panel file's gauges where it puts them: clicks and drags
    at window points land in the gauges' own pixels, the live page's pictures come
    stretched to their boxes, and the engine draws the windows as preview does."""

    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.work = work.name
        self.panel = os.path.join(self.work, "test.panel")
        with open(self.panel, "w") as panel:
            panel.write(TEST_PANEL)
        super().setUp()

    def test_window_points_land_on_the_topmost_gauge_in_its_own_pixels(self):
        [loaded, *mice] = self.send(f"panel {self.panel}", "click-at main 50 17", "drag-at main 300 230",
                                    "click-at side 35 65", "click-at main 599 1", "click-at nowhere 1 1",
                                    f"expect picture main {self.work}/main.png")
        self.assertEqual(loaded, {"ok": True})
        # (50 - 10) of 241 shows velnor's pixel 57 of 345; mizzel lies over tarvek.
        self.assertEqual([(reply.get("gauge"), reply.get("x"), reply.get("y")) for reply in mice[:3]],
                         [("velnor", 57, 10), ("trosmark", 223, 108), ("mizzel", 5, 5)])
        self.assertEqual([mice[0]["events"], mice[2]["events"]],
                         [[{"id": "0x10000", "value": 0}], [{"id": "0x1019F", "value": 0}]])
        self.assertEqual([reply["error"] for reply in mice[3:]],
                         ["(599, 1) of window 'main' lies on no gauge", "the panel has no window 'nowhere'",
                          "expect picture of window 'main' is not in the engine: gauge-host run compares a "
                          "window's picture"])

    def test_a_module_that_faults_as_it_starts_stays_on_the_panel_faulted(self):
        with open(self.panel, "a") as panel:
            panel.write(f"[gauge]\nmodule = {FAULTING}\ngauge = faulting\nname = broken\nsize = 20 20\n"
                        "position = 100 100\n")
        [loaded, panel, click, drawn] = self.send(f"panel {self.panel}", "panel", "click-at side 35 65",
                                                  f"render-panel {os.path.join(self.work, 'panel.png')}")
        self.assertEqual((loaded["ok"], loaded.get("gauge")), (False, "broken"), loaded)
        self.assertEqual([(gauge["name"], gauge["faulted"]) for gauge in panel["gauges"]],
                         [("velnor", False), ("trosmark", False), ("tarvek", False), ("mizzel", False),
                          ("broken", True)])
        self.assertEqual(click["events"], [{"id": "0x1019F", "value": 0}], "the others work")
        self.assertEqual(drawn, {"ok": True}, "the windows are drawn, the stopped gauge's background showing")

    def test_a_recording_loads_the_panel_and_replays_its_presses(self):
        *_, scenario = self.send(f"panel {self.panel}", "recording start", "click-at main 50 17",
                                 "drag-at main 300 230", "frame", "recording stop", "recording scenario")
        lines = [line for line in scenario["scenario"].splitlines() if not line.startswith("#")]
        self.assertEqual(lines[:2], [f'panel "{self.panel}"', "click-at main 50 17"])
        self.assertIn("drag-at main 300 230", lines)
        replayed = os.path.join(self.work, "replayed.scenario")
        with open(replayed, "w") as written:
            written.write(scenario["scenario"])
        ran = subprocess.run([GAUGE_HOST, "run", "--modules", DIST, replayed], capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)

    def test_the_panel_tells_windows_boxes_and_shown_areas(self):
        [_, panel] = self.send(f"panel {self.panel}", "panel")
        self.assertEqual(panel["windows"], [{"name": "main", "width": 600, "height": 420,
                                             "gauges": ["velnor", "trosmark"]},
                                            {"name": "side", "width": 120, "height": 140,
                                             "gauges": ["tarvek", "mizzel"]}])
        velnor = panel["gauges"][0]
        self.assertEqual((velnor["window"], velnor["placement"]), ("main", {"x": 10, "y": 10, "width": 241, "height": 70}))
        # velnor's first key, (3, 0) 20 x 35, shown at 70 %.
        self.assertEqual(velnor["mouse_areas"][0]["shown"], {"x": 12, "y": 10, "width": 14, "height": 24})

    def test_pictures_come_stretched_with_their_coverage_and_the_windows_as_preview_draws_them(self):
        drawn = os.path.join(self.work, "engine.png")
        [_, changed, background, rendered] = self.send(
            f"panel {self.panel}", "picture-changed velnor -", "window-background side", f"render-panel {drawn}")
        png = base64.b64decode(changed["png"])
        # 241 x 70, 8-bit RGBA.
        self.assertEqual((int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big"), png[24], png[25]),
                         (241, 70, 8, 6))
        png = base64.b64decode(background["png"])
        self.assertEqual((int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")), (120, 140))
        self.assertEqual(rendered, {"ok": True})
        # Gauges loaded afresh are told their boxes again.
        [reset, changed] = self.send("reset", "picture-changed velnor -")
        png = base64.b64decode(changed["png"])
        self.assertEqual((reset, int.from_bytes(png[16:20], "big"), png[25]), ({"ok": True}, 241, 6))
        previewed = os.path.join(self.work, "preview.png")
        subprocess.run([GAUGE_HOST, "preview", self.panel, "-o", previewed, "--modules", DIST], check=True,
                       capture_output=True, timeout=120)
        self.assertEqual(read_bytes(drawn), read_bytes(previewed))


class Reload(Conversation):
    """`reload NAME` loads a gauge's file again in its place; the simulation and the
    other gauges carry on. Each test writes other bytes over a scratch module file
    between commands, as a rebuild does."""

    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.path = os.path.join(work.name, "swapped.gau")
        super().setUp()

    def write_module(self, contents):
        with open(self.path, "wb") as module:
            module.write(contents)

    def test_the_new_module_takes_the_gauges_place_and_the_simulation_is_kept(self):
        self.write_module(read_bytes(os.path.join(DIST, "mizzel.gau")))
        self.send("load velnor.gau", f"load {self.path} swapped", "load trosmark.gau", "set 0x56 90",
                  "click swapped 5 5")
        self.write_module(read_bytes(os.path.join(DIST, "tarvek.gau")))
        [reloaded, panel, events, picture] = self.send("reload swapped", "panel", "events", "picture swapped")
        self.assertEqual(reloaded, {"ok": True})
        self.assertEqual([(g["name"], g["width"], g["height"]) for g in panel["gauges"]],
                         [("velnor", 345, 100), ("swapped", 47, 76), ("trosmark", 345, 239)])
        self.assertEqual(panel["variables"]["0x56"], 90, "the simulation's variables stay")
        self.assertEqual(events["events"], [{"id": "0x1019F", "value": 0}], "the log stays")
        png = base64.b64decode(picture["png"])
        self.assertEqual((int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")), (47, 76))

    def test_a_stopped_gauge_comes_back_fresh(self):
        self.write_module(read_bytes(FAULTING))
        [loaded] = self.send(f"load {self.path} swapped")
        self.assertEqual(loaded.get("gauge"), "swapped", loaded)
        self.write_module(read_bytes(os.path.join(DIST, "mizzel.gau")))
        [reloaded, click, panel] = self.send("reload swapped", "click swapped 5 5", "panel")
        self.assertEqual(reloaded, {"ok": True})
        self.assertEqual(click["events"], [{"id": "0x1019F", "value": 0}])
        self.assertFalse(panel["gauges"][0]["faulted"])

    def test_a_file_that_no_longer_loads_keeps_the_old_runtime(self):
        self.write_module(read_bytes(os.path.join(DIST, "mizzel.gau")))
        self.send(f"load {self.path} swapped")
        self.write_module(b"MZ and nothing more")
        [refused, unknown, click] = self.send("reload swapped", "reload nobody", "click swapped 5 5")
        self.assertFalse(refused["ok"])
        self.assertIn("swapped.gau", refused["error"])
        self.assertEqual(unknown, {"ok": False, "error": "unknown gauge 'nobody'"})
        self.assertEqual(click["events"], [{"id": "0x1019F", "value": 0}], "the old module still answers")


def read_bytes(path):
    with open(path, "rb") as source:
        return source.read()

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
