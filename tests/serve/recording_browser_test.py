#!/usr/bin/python3
"""Recording a session on the live page in headless Chromium, against the real
engine, with the keyboard for the recorder's controls: a velnor digit, a trosmark
drag, a tarvek drag, a mizzel click, a variable and a short flight are recorded,
saved with the gauges' last pictures, and replayed with `gauge-host run` to a pass.
Then a module is changed (a row of its background bitmap) and a variable's value
in the scenario is changed: each replay fails in one line. A recording begun after
earlier clicks does not replay, one through "Reset and record" does; a recording of
mizzel's switch fails on a switch whose picture does not change. A failing test leaves
a screenshot and the page's log in OUTPUT_DIR.

usage: recording_browser_test.py DIST_DIR FAULTING_MODULE OUTPUT_DIR   (exit 77: skipped)"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test  # noqa: E402
from browser_test import (DIST, GAUGES, OUTPUT, READ_PIXELS, keep_evidence, open_page,  # noqa: E402
                          stop_browser_and_server, wait_until)

NAME = "four-gauges"
FIXTURES = os.path.dirname(browser_test.FAULTING_MODULE) if browser_test.FAULTING_MODULE else ""
STUCK_SWITCH = os.path.join(FIXTURES, "recorder_stuck_switch.dll")  # mizzel's switch, its picture never changing
VELNOR_BACKGROUND_HEADER = bytes.fromhex("28000000" "59010000" "64000000")  # 40-byte header, 345 x 100


def changed_velnor(folder):
    """A copy of the four modules in which velnor draws one row of its background
    in another colour."""
    for name in GAUGES:
        shutil.copy(os.path.join(DIST, f"{name}.gau"), folder)
    path = os.path.join(folder, "velnor.gau")
    with open(path, "rb") as module:
        content = bytearray(module.read())
    header = content.find(VELNOR_BACKGROUND_HEADER)
    assert header >= 0, "velnor's background bitmap is where the test looks for it"
    row = header + 40 + 256 * 4 + 345 * 90  # a row near the top (bottom-up rows), past the palette
    content[row:row + 340] = bytes((content[row] + 1) % 256 for _ in range(340))
    with open(path, "wb") as module:
        module.write(content)


def run(scenario, modules, folder):
    return subprocess.run([os.path.join(DIST, "gauge-host"), "run", scenario, "--modules", modules],
                          capture_output=True, text=True, cwd=folder, timeout=600)


class RecordOnThePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.recordings = tempfile.mkdtemp(prefix="recordings_")
        cls.server, cls.url, cls.browser = open_page([os.path.join(DIST, f"{name}.gau") for name in GAUGES],
                                                     ["--recordings", cls.recordings], "recording-server.log")
        wait_until(cls.browser, lambda: all(cls.browser.execute_script(READ_PIXELS, name, 0, 0, 1, 1)
                                            for name in GAUGES), "the four pictures")

    @classmethod
    def tearDownClass(cls):
        stop_browser_and_server(cls.browser, cls.server)
        shutil.rmtree(cls.recordings)

    def wait_for(self, condition, what):
        return wait_until(self.browser, condition, what)

    def pixels(self, name, box):
        return self.browser.execute_script(READ_PIXELS, name, *box)

    press = browser_test.LivePanel.press  # a left press at a gauge pixel, moved before release when asked

    def act(self, name, box, what, *press):
        """A press on a gauge, waited for until the box of its picture changes."""
        before = self.pixels(name, box)
        self.press(name, *press[:2], **({"to": press[2]} if len(press) > 2 else {}))
        self.wait_for(lambda: (now := self.pixels(name, box)) and now != before, what)

    def key_press(self, element_id, key):
        """Focuses a control with the Tab key's path (it must be focusable) and presses a key."""
        element = self.browser.find_element("id", element_id)
        self.browser.execute_script("arguments[0].focus()", element)
        self.assertEqual(self.browser.switch_to.active_element, element, f"#{element_id} takes the focus")
        element.send_keys(key)

    def state_text(self):
        return self.browser.find_element("id", "record-state").text

    def steps_shown(self):
        found = re.search(r"(\d+) steps?", self.state_text())
        return int(found.group(1)) if found else -1

    def request(self, method, path, body=None):
        """(status, reply) of an API request, as a second page would send it."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url.rstrip("/") + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=600) as answer:
                return answer.status, json.loads(answer.read())
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read())

    def test_api_one_recording_a_panel_across_a_reset_saved_by_name_only(self):
        self.assertEqual(self.request("POST", "/api/recording/start", {})[0], 200)
        try:
            status, reply = self.request("POST", "/api/recording/start", {"expect": "manual"})
            self.assertEqual((status, reply["error"][:32]), (409, "a recording is already running ("))
            self.assertEqual(self.request("POST", "/api/gauges/mizzel/mouse", {"action": "click", "x": 3, "y": 3})[0],
                             200)
            self.assertEqual(self.request("POST", "/api/reset")[0], 200)
            status, state = self.request("GET", "/api/recording")
            self.assertEqual((status, state["recording"]), (200, True), "a reset keeps the recording")
            self.assertEqual(self.request("POST", "/api/recording/save", {"name": "early"})[0], 409)
        finally:
            self.request("POST", "/api/recording/stop")
        with urllib.request.urlopen(self.url.rstrip("/") + "/api/recording/scenario", timeout=600) as answer:
            self.assertIn('filename="recording.scenario"', answer.headers["Content-Disposition"])
            text = answer.read().decode()
        self.assertRegex(text, r"(?m)^click mizzel 3 3\nexpect event 0x1019F 0\n(.*\n)*reset$")
        for name, status in (("../escape", 400), ("/tmp/x", 400), (".hidden", 400), ("a" * 65, 400),
                             ("after-reset", 200), ("after-reset", 409)):
            with self.subTest(name=name):
                self.assertEqual(self.request("POST", "/api/recording/save", {"name": name})[0], status)
        self.assertEqual(sorted(os.listdir(self.recordings)), ["after-reset.scenario"])
        os.remove(os.path.join(self.recordings, "after-reset.scenario"))

    @keep_evidence
    def test_record_four_gauges_save_and_replay_then_a_change_fails_in_one_line(self):
        from selenium.webdriver.common.keys import Keys
        self.key_press("record", Keys.ENTER)
        self.wait_for(lambda: self.state_text().startswith("Recording"), "the page to say it records")
        self.assertEqual(self.browser.find_element("id", "record").get_attribute("aria-pressed"), "true")

        self.act("velnor", (53, 5, 20, 35), "velnor's digit to change", 63, 17)
        self.act("trosmark", (160, 0, 50, 60), "the first lever to move up", 226, 195, (226, 88))
        self.act("tarvek", (0, 0, 47, 76), "the mixture lever to move", 20, 50, (20, 25))
        self.act("mizzel", (0, 0, 24, 20), "the switch to flip", 12, 10)
        arrow = (260, 10, 80, 54)
        before = self.pixels("velnor", arrow)
        heading = self.browser.find_element("id", "fly-heading")
        heading.clear()
        heading.send_keys("90", Keys.TAB)  # a variable, set from the keyboard
        self.wait_for(lambda: (now := self.pixels("velnor", arrow)) and now != before, "the arrow to turn")
        self.key_press("fly-play", Keys.ENTER)
        time.sleep(1.0)
        self.key_press("fly-play", Keys.ENTER)
        self.wait_for(lambda: self.steps_shown() >= 6, "the page to count the steps")

        self.key_press("record-expect", Keys.ENTER)
        self.key_press("record", Keys.ENTER)
        self.wait_for(lambda: self.state_text().startswith("Recorded"), "the recording to end")
        download = self.browser.find_element("id", "record-download")
        self.assertTrue(download.is_displayed())
        self.assertEqual(download.get_attribute("download"), "recording.scenario")

        name = self.browser.find_element("id", "record-name")
        name.clear()
        name.send_keys(NAME)
        self.key_press("record-pictures", Keys.SPACE)
        self.key_press("record-save-button", Keys.ENTER)
        scenario = os.path.join(self.recordings, f"{NAME}.scenario")
        self.wait_for(lambda: os.path.exists(scenario) and all(
            os.path.exists(os.path.join(self.recordings, f"{NAME}-{gauge}.png")) for gauge in GAUGES),
            "the scenario and its pictures saved")
        shutil.copy(scenario, os.path.join(OUTPUT, f"{NAME}.scenario"))
        with open(scenario) as recorded:
            text = recorded.read()
        self.assertTrue(text.startswith("# Recorded on the live page at "), text[:200])
        for step in (r"click velnor 6\d 1\d", r"drag trosmark \d+ \d+", r"drag tarvek \d+ \d+", r"click mizzel \d+ \d+",
                     r"set 0x56 90(\.0)?", r"fly [0-9.e-]+ 120(\.0)?", r"expect picture velnor four-gauges-velnor\.png"):
            self.assertRegex(text, f"(?m)^{step}$")

        replayed = run(scenario, DIST, self.recordings)
        self.assertEqual((replayed.returncode, replayed.stdout, replayed.stderr), (0, "", ""), text[:4000])

        with tempfile.TemporaryDirectory() as modules:
            changed_velnor(modules)
            replayed = run(scenario, modules, self.recordings)
        self.assertEqual(replayed.returncode, 1, replayed.stderr)
        self.assertRegex(replayed.stderr, rf"^{re.escape(scenario)}:\d+: expected .*\n$", "one line")

        other_heading = os.path.join(self.recordings, "other-heading.scenario")
        with open(other_heading, "w") as changed:
            changed.write(re.sub(r"(?m)^set 0x56 90(\.0)?$", "set 0x56 180", text, count=1))
        replayed = run(other_heading, DIST, self.recordings)
        self.assertEqual(replayed.returncode, 1, replayed.stderr)
        self.assertRegex(replayed.stderr, rf"^{re.escape(other_heading)}:\d+: expected .*\n$", "one line")


    def scenario_text(self):
        with urllib.request.urlopen(self.url.rstrip("/") + "/api/recording/scenario", timeout=600) as answer:
            return answer.read().decode()

    def record_from_the_page(self, button, *presses):
        """Presses a recorder button from the keyboard, the gauge presses (name, box,
        what, point...), then Stop: the scenario the engine wrote."""
        from selenium.webdriver.common.keys import Keys
        self.key_press(button, Keys.ENTER)
        self.wait_for(lambda: self.state_text().startswith("Recording"), "the page to say it records")
        for press in presses:
            self.act(*press)
        self.wait_for(lambda: self.steps_shown() >= len(presses), "the page to count the steps")
        self.key_press("record", Keys.ENTER)
        self.wait_for(lambda: self.state_text().startswith("Recorded"), "the recording to end")
        return self.scenario_text()

    def replayed(self, text, modules):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "recorded.scenario")
            with open(path, "w") as out:
                out.write(text)
            return run(path, modules, folder), path

    DIGIT = ("velnor", (53, 5, 20, 35), "velnor's digit to change", 63, 17)
    SWITCH = ("mizzel", (0, 0, 24, 20), "the switch to flip", 12, 10)

    @keep_evidence
    def test_reset_and_record_replays_what_a_recording_after_earlier_clicks_cannot(self):
        self.act(*self.DIGIT)  # input before the recording, which no variable holds
        warning = self.browser.find_element("id", "record-warning")
        text = self.record_from_the_page("record", self.DIGIT)
        self.assertIn("Reset and record", self.wait_for(lambda: warning.text, "the used panel's warning"))
        ran, path = self.replayed(text, DIST)
        self.assertEqual(ran.returncode, 1, "the case under test: the replay starts from fresh modules")
        self.assertRegex(ran.stderr, rf"^{re.escape(path)}:\d+: expected .*\n$")

        self.act(*self.DIGIT)
        text = self.record_from_the_page("record-fresh", self.DIGIT)
        self.assertEqual(warning.text, "", "no warning on a fresh panel")
        self.assertRegex(text, r"(?m)^click velnor 6\d 1\d\nexpect event 0x10000 0$")
        self.assertNotRegex(text, r"(?m)^reset$", "the panel was reset before the recording began")
        ran, _ = self.replayed(text, DIST)
        self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, "", ""), text[:3000])

    @keep_evidence
    def test_reset_and_record_is_refused_while_a_recording_runs(self):
        self.assertEqual(self.request("POST", "/api/recording/start", {})[0], 200)
        try:
            status, reply = self.request("POST", "/api/recording/start", {"fresh": True})
            self.assertEqual((status, reply["error"][:32]), (409, "a recording is already running ("))
            self.assertEqual(self.request("GET", "/api/recording")[1]["recording"], True, "not reset away")
        finally:
            self.request("POST", "/api/recording/stop")

    @keep_evidence
    def test_stuck_switch_fails_a_recording_of_mizzels_switch_where_the_picture_is_expected(self):
        text = self.record_from_the_page("record-fresh", self.SWITCH, self.SWITCH, self.SWITCH)
        ran, _ = self.replayed(text, DIST)
        self.assertEqual((ran.returncode, ran.stderr), (0, ""), text[:3000])
        with tempfile.TemporaryDirectory() as modules:
            for name in GAUGES:
                shutil.copy(os.path.join(DIST, f"{name}.gau"), modules)
            shutil.copy(STUCK_SWITCH, os.path.join(modules, "mizzel.gau"))
            ran, path = self.replayed(text, modules)
        self.assertEqual(ran.returncode, 1, ran.stderr)
        failed = re.fullmatch(rf"{re.escape(path)}:(\d+): (expected .*)\n", ran.stderr)
        self.assertIsNotNone(failed, ran.stderr)
        self.assertEqual(text.splitlines()[int(failed.group(1)) - 1], "expect icon mizzel 12 10 -1",
                         "the events are the same: the switch's picture is what fails")
        self.assertIn("saw 0", failed.group(2))

    @keep_evidence
    def test_a_bad_recording_name_says_the_rule(self):
        from selenium.webdriver.common.keys import Keys
        if self.browser.find_element("id", "record-done").get_attribute("hidden") is not None:
            self.record_from_the_page("record")
        name = self.browser.find_element("id", "record-name")
        name.clear()
        name.send_keys(".hidden")
        self.key_press("record-save-button", Keys.ENTER)
        message = self.wait_for(lambda: self.browser.find_element("id", "record-message").text, "the name's message")
        self.assertIn("letters, digits, '_', '-' and '.'", message)
        self.assertIn("does not start with '.'", message)
        self.assertFalse(os.path.exists(os.path.join(self.recordings, ".hidden.scenario")))
        name.clear()
        name.send_keys(NAME)


if __name__ == "__main__":
    browser_test.run_tests(__doc__)
