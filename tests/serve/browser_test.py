#!/usr/bin/python3
"""The live panel in headless Chromium, against the real engine: the page shows the
gauges, pointer input reaches their mouse areas, variables move them, a faulting
module is reported while the others keep working, each message shows beside what
caused it, and events sent in frames reach the list (a fixture beside
FAULTING_MODULE sends them). Every check waits for what the page shows, with a generous cap, so a busy machine only makes it slower. Records
click-to-picture latency and the live frame rate without judging them. A failing
test leaves a screenshot and the page's log in OUTPUT_DIR.

usage: browser_test.py DIST_DIR FAULTING_MODULE OUTPUT_DIR   (exit 77: skipped)"""

import functools
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import time
import unittest

SKIP = 77
WAIT_SECONDS = 300  # a cap that only turns a hang into a failure: the machine may be very busy
LIVE_TICKS_WANTED = 20
GAUGES = ("velnor", "trosmark", "tarvek", "mizzel")

DIST, FAULTING_MODULE, OUTPUT = (sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None))


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


def engine_missing():
    """True when this host has no engine mode yet."""
    probe = subprocess.run([os.path.join(DIST, "gauge-host"), "engine"], input="", capture_output=True,
                           text=True, timeout=120)
    return "unknown command" in probe.stderr


def start_server(modules=None, options=(), log_name="server.log"):
    if modules is None:
        modules = [os.path.join(DIST, f"{name}.gau") for name in GAUGES] + [FAULTING_MODULE]
    with open(os.path.join(OUTPUT, log_name), "w") as log:
        process = subprocess.Popen([os.path.join(DIST, "gauge-host"), "serve", "--port", "0", *options, *modules],
                                   stdout=subprocess.PIPE, stderr=log, text=True)
    line = process.stdout.readline()  # CTest's time-out guards against a hang
    if "http://" not in line:
        process.kill()
        raise RuntimeError(f"the server did not start: {line!r}; see {log.name}")
    return process, line[line.index("http://"):].strip()


def start_browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1400,1000"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


# Pixels (RGBA) of a box of a gauge's picture as the page shows it now; null until
# the first picture is drawn.
READ_PIXELS = """
const [name, x, y, width, height] = arguments;
const canvas = document.querySelector(`canvas[data-gauge="${name}"]`);
if (!canvas || !canvas.dataset.drawn) return null;
return Array.from(canvas.getContext("2d").getImageData(x, y, width, height).data).join(",");
"""

# Where a gauge pixel is in the viewport.
VIEWPORT_POINT = """
const [name, x, y] = arguments;
const canvas = document.querySelector(`canvas[data-gauge="${name}"]`);
const box = canvas.getBoundingClientRect();
const scale = box.width / canvas.width;
return [Math.round(box.left + (x + 0.5) * scale), Math.round(box.top + (y + 0.5) * scale)];
"""


def open_page(modules=None, options=(), log_name="server.log"):
    """A server of the modules and a browser on its page: (server, url, browser)."""
    server, url = start_server(modules, options, log_name)
    try:
        browser = start_browser()
    except Exception:
        server.kill()
        raise
    browser.set_script_timeout(WAIT_SECONDS)
    browser.get(url)
    return server, url, browser


def stop_browser_and_server(browser, server):
    browser.quit()
    server.terminate()
    try:
        server.wait(15)
    except subprocess.TimeoutExpired:
        server.kill()
    server.stdout.close()


def wait_until(browser, condition, what):
    """condition()'s first true result, polled; a failure naming `what` after the cap."""
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.support.ui import WebDriverWait
    try:
        return WebDriverWait(browser, WAIT_SECONDS, poll_frequency=0.05).until(lambda _: condition())
    except TimeoutException:
        raise AssertionError(f"gave up after {WAIT_SECONDS} s waiting for {what}") from None


def keep_evidence(test):
    """A failing test leaves a screenshot and the browser's log beside the output."""
    @functools.wraps(test)
    def run(self):
        try:
            test(self)
        except BaseException:
            stem = os.path.join(OUTPUT, test.__name__)
            self.browser.save_screenshot(stem + ".png")
            with open(stem + ".log", "w") as log:
                for entry in self.browser.get_log("browser"):
                    log.write(json.dumps(entry) + "\n")
            print(f"screenshot and browser log: {stem}.png, {stem}.log", file=sys.stderr)
            raise
    return run


class LivePanel(unittest.TestCase):
    measurements = {}

    @classmethod
    def setUpClass(cls):
        cls.server, cls.url, cls.browser = open_page()
        wait_until(cls.browser, lambda: all(cls.pixels(cls, name, 0, 0, 1, 1) for name in GAUGES),
                   "the four pictures")

    @classmethod
    def tearDownClass(cls):
        stop_browser_and_server(cls.browser, cls.server)
        if cls.measurements:
            with open(os.path.join(OUTPUT, "measurements.json"), "w") as out:
                json.dump(cls.measurements, out, indent=2)
            for name, value in cls.measurements.items():
                print(f"measured {name}: {value}")

    def wait_for(self, condition, what):
        return wait_until(self.browser, condition, what)

    def pixels(self, name, x, y, width, height):
        return self.browser.execute_script(READ_PIXELS, name, x, y, width, height)

    def wait_for_change(self, name, box, before, what):
        return self.wait_for(lambda: (now := self.pixels(name, *box)) and now != before, what)

    def press(self, name, x, y, to=None):
        """A left press at gauge pixel (x, y), moved to `to` before release when given."""
        from selenium.webdriver.common.actions.action_builder import ActionBuilder
        actions = ActionBuilder(self.browser)
        self.browser.execute_script(  # in view, wherever the page was scrolled to
            "document.querySelector(`canvas[data-gauge=\"${arguments[0]}\"]`).scrollIntoView({block: 'nearest'})", name)
        start = self.browser.execute_script(VIEWPORT_POINT, name, x, y)
        pointer = actions.pointer_action.move_to_location(*start).pointer_down()
        if to:
            for step in (0.5, 1.0):
                middle = (x + (to[0] - x) * step, y + (to[1] - y) * step)
                pointer.pause(0.1).move_to_location(*self.browser.execute_script(VIEWPORT_POINT, name, *middle))
            pointer.pause(0.5)
        pointer.pointer_up()
        actions.perform()

    def latencies(self):
        return self.browser.execute_script("return window.panelStats.latencies.slice()")

    def click_latency(self, name, point, box, clicks=5):
        """Clicks that each change the box, at a person's pace; the median time
        from press to picture."""
        latencies = []
        for _ in range(clicks):
            time.sleep(0.3)
            before = self.pixels(name, *box)
            clicked = len(self.latencies())
            self.press(name, *point)
            self.wait_for_change(name, box, before, f"{name} to answer the click at {point}")
            latencies += self.wait_for(lambda: self.latencies()[clicked:], "the click's latency")[:1]
        return round(statistics.median(latencies), 1)

    @keep_evidence
    def test_page_shows_every_gauge_at_its_own_size(self):
        sizes = self.browser.execute_script("""
            return Array.from(document.querySelectorAll('canvas[data-gauge]'),
                              canvas => [canvas.dataset.gauge, canvas.width, canvas.clientWidth]);""")
        shown = {name: (natural, client) for name, natural, client in sizes}
        for name in GAUGES:
            with self.subTest(gauge=name):
                self.assertIn(name, shown)
                natural, client = shown[name]
                self.assertGreater(natural, 0)
                self.assertEqual(natural, client, "shown 1:1")

    @keep_evidence
    def test_click_on_the_tens_of_degrees_digit_changes_that_digit(self):
        digit = (53, 5, 20, 35)  # the latitude tens-of-degrees cell, under its click area
        self.measurements["velnor click to picture, median of 5 (ms)"] = self.click_latency("velnor", (63, 17), digit)

    @keep_evidence
    def test_drag_in_the_first_area_moves_the_first_lever(self):
        above_lever = (160, 0, 50, 60)  # the first lever's image rises into this box
        before = self.pixels("trosmark", *above_lever)
        self.press("trosmark", 226, 195, to=(226, 88))
        self.wait_for_change("trosmark", above_lever, before, "the first lever to move up")

    @keep_evidence
    def test_pointer_and_frame_rate_are_the_ones_the_engine_gives(self):
        from selenium.webdriver.common.actions.action_builder import ActionBuilder
        for point, cursor in [((63, 17), "pointer"), ((30, 45), "default")]:  # a digit's area, then none
            with self.subTest(point=point):
                actions = ActionBuilder(self.browser)
                actions.pointer_action.move_to_location(*self.browser.execute_script(VIEWPORT_POINT, "velnor", *point))
                actions.perform()
                self.wait_for(lambda: self.browser.execute_script(
                    "return document.querySelector('canvas[data-gauge=\"velnor\"]').closest('.face').style.cursor")
                    == cursor, f"the {cursor} cursor at {point}")
        self.assertEqual(self.browser.execute_script("return state.frameRate"), 18)

    @keep_evidence
    def test_heading_turns_the_arrow(self):
        arrow = (260, 10, 80, 54)  # the arrow's square above the distance readout
        before = self.pixels("velnor", *arrow)
        field = self.browser.find_element("id", "fly-heading")
        self.browser.execute_script(
            "arguments[0].value = 90; arguments[0].dispatchEvent(new Event('change'))", field)
        self.wait_for_change("velnor", arrow, before, "the arrow to turn")

    @keep_evidence
    def test_faulting_module_is_reported_and_the_others_keep_answering(self):
        fault = self.wait_for(lambda: self.browser.execute_script("""
            const note = document.querySelector('canvas[data-gauge="faulting_gauge"]')
                ?.closest('figure').querySelector('.fault');
            return note && note.textContent;"""), "the faulting module's message")
        self.assertIn("faulting_gauge faulted", fault)
        self.assertNotIn("faulting_gauge faulted: faulting_gauge:", fault, "the gauge is named once")
        self.measurements["mizzel click to picture, median of 5 (ms)"] = self.click_latency(
            "mizzel", (12, 10), (0, 0, 24, 20))

    @keep_evidence
    def test_zoomed_click_reaches_the_same_area(self):
        self.browser.execute_script("""
            const zoom = document.getElementById('zoom');
            zoom.value = '2';
            zoom.dispatchEvent(new Event('change'));""")
        try:
            switch = (0, 0, 24, 20)
            before = self.pixels("mizzel", *switch)
            self.press("mizzel", 20, 17)  # the area's far corner: 40, 34 on the screen
            self.wait_for_change("mizzel", switch, before, "the switch to flip at zoom 2")
        finally:
            self.browser.execute_script("""
                const zoom = document.getElementById('zoom');
                zoom.value = '1';
                zoom.dispatchEvent(new Event('change'));""")

    def variable_row(self, token):
        """What a variable's row shows: its numbers, its hemisphere, slider and raw line."""
        return self.browser.execute_script("""
            const row = document.querySelector(`#variables [data-token="${arguments[0]}"]`);
            if (!row) return null;
            return {numbers: Array.from(row.querySelectorAll('input[type=number]'), input => input.value),
                    hemisphere: row.querySelector('select')?.value, slider: Number(row.querySelector('input[type=range]').value),
                    raw: Number(row.querySelector('.raw').textContent.split(' = ')[1])};""", token)

    def set_field(self, token, index, value):
        """Types a value into one of a row's number fields, as a person would."""
        self.browser.execute_script("""
            const field = document.querySelectorAll(`#variables [data-token="${arguments[0]}"] input[type=number]`)[arguments[1]];
            field.value = arguments[2];
            field.dispatchEvent(new Event('change'));""", token, index, value)

    def fly(self, heading, knots, until, what):
        self.browser.execute_script("""
            const heading = document.getElementById('fly-heading');
            heading.value = arguments[0];
            heading.dispatchEvent(new Event('change'));
            document.getElementById('fly-knots').value = arguments[1];""", heading, knots)
        self.browser.find_element("id", "fly-play").click()
        try:
            self.wait_for(until, what)
        finally:
            self.browser.find_element("id", "fly-play").click()

    @keep_evidence
    def test_variables_come_in_the_panel_order(self):
        tokens = self.wait_for(lambda: self.browser.execute_script(
            "return document.getElementById('variables').dataset.tokens"), "the variables")
        self.assertEqual(tokens.split(","), ["0x56", "0x47", "0x48", "0x80", "0xA3", "0xC6", "0xE9", "0x82"],
                         "the aircraft, then each gauge's variables: the levers together, then the mixture")

    @keep_evidence
    def test_position_reads_as_degrees_minutes_and_hemisphere(self):
        latitude, longitude = "0x47", "0x48"
        for token in (latitude, longitude):
            self.set_field(token, 0, 0)
            self.set_field(token, 1, 0)
        self.wait_for(lambda: self.variable_row(latitude)["raw"] == 0 == self.variable_row(longitude)["raw"],
                      "the aircraft at 0°, 0°")
        # Flying west leaves the latitude a hair below 0 and the longitude just under 360 east.
        self.fly(270, 600, lambda: self.variable_row(longitude)["raw"] > 0, "the aircraft to fly west")
        row = self.variable_row(latitude)
        self.assertLess(row["raw"], 0, "the case under test: a latitude a hair south of 0")
        self.assertEqual((row["numbers"], row["hemisphere"]), (["0", "0"], "N"))
        row = self.variable_row(longitude)
        self.assertEqual((row["numbers"][0], row["hemisphere"]), ("0", "W"))
        self.assertTrue(-1 < row["slider"] < 0, f"the slider just west of 0, not at an end: {row['slider']}")

        self.set_field(latitude, 1, 75)  # minutes past 59 carry into the degrees
        per_degree = self.browser.execute_script("return state.simulation.latitude.per_degree")
        self.wait_for(lambda: abs(self.variable_row(latitude)["raw"] / per_degree - 1.25) < 1e-9,
                      "the simulation to hold 1.25°")
        row = self.variable_row(latitude)
        self.assertEqual((row["numbers"], row["hemisphere"]), (["1", "15"], "N"))

        self.set_field(longitude, 0, 10)  # 10° W: sent as 350° east, the simulation's range
        self.set_field(longitude, 1, 0)
        per_degree = self.browser.execute_script("return state.simulation.longitude.per_degree")
        self.wait_for(lambda: abs(self.variable_row(longitude)["raw"] / per_degree - 350) < 1e-6,
                      "the simulation to hold 350° east")
        self.assertEqual((self.variable_row(longitude)["hemisphere"], self.variable_row(longitude)["slider"]),
                         ("W", -10))

    @keep_evidence
    def test_transparent_black_shows_the_panel_and_opaque_black_stays(self):
        # trosmark's background marks its black transparent: its corner is the panel.
        # velnor's does not: its screen stays black, as in the simulator.
        panel, corner, velnor_black = self.browser.execute_script("""
            const pixels = name => {
              const canvas = document.querySelector(`canvas[data-gauge="${name}"]`);
              return canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
            };
            const velnor = pixels('velnor');
            let black = 0;
            for (let at = 0; at < velnor.length; at += 4)
              if (!velnor[at] && !velnor[at + 1] && !velnor[at + 2] && velnor[at + 3] === 255) black += 1;
            return [getComputedStyle(document.getElementById('panel')).backgroundColor,
                    Array.from(pixels('trosmark').slice(0, 4)), black];""")
        self.assertEqual(panel, "rgb(96, 96, 96)")
        self.assertEqual(f"rgb({corner[0]}, {corner[1]}, {corner[2]})", panel, "trosmark's corner shows the panel")
        self.assertEqual(corner[3], 255)
        self.assertGreater(velnor_black, 0, "velnor's own black is drawn black")

    # ---------------------------------------------------------- by keyboard alone

    def keys(self, *keys):
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(self.browser).send_keys(*keys).perform()

    def tab_to_gauge(self, name):
        """Presses Tab until the gauge has the focus, as a person without a mouse would."""
        from selenium.webdriver.common.keys import Keys
        focused = ("const focused = document.activeElement;"
                   "return focused.classList.contains('face') ? focused.querySelector('canvas').dataset.gauge : null")
        for _ in range(100):
            if self.browser.execute_script(focused) == name:
                return
            self.keys(Keys.TAB)
        self.fail(f"Tab never reaches {name}")

    def choose_area_at(self, name, x, y):
        """The arrow keys, from the gauge's first area to the one that holds (x, y)."""
        from selenium.webdriver.common.keys import Keys
        index = self.browser.execute_script("""
            const [name, x, y] = arguments;
            return state.gauges.get(name).description.mouse_areas.findIndex(area =>
              x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height);""", name, x, y)
        self.assertGreaterEqual(index, 0, f"an area of {name} holds ({x}, {y})")
        for _ in range(index):
            self.keys(Keys.ARROW_RIGHT)

    @keep_evidence
    def test_keyboard_alone_keys_a_digit_drags_a_lever_and_flips_the_switch(self):
        from selenium.webdriver.common.keys import Keys
        self.browser.find_element("tag name", "body").click()  # the focus at the top of the page
        cases = [("velnor", (63, 17), (53, 5, 20, 35), [Keys.ENTER], "the digit to change"),
                 ("trosmark", (226, 195), (160, 0, 50, 60),
                  [Keys.ENTER] + [Keys.SHIFT + Keys.ARROW_UP] * 11 + [Keys.ENTER], "the first lever to move up"),
                 ("mizzel", (12, 10), (0, 0, 24, 20), [Keys.ENTER], "the switch to flip")]
        for name, point, box, presses, what in cases:
            with self.subTest(gauge=name):
                self.browser.execute_script("document.activeElement.blur()")
                self.browser.find_element("tag name", "body").click()
                before = self.pixels(name, *box)
                self.tab_to_gauge(name)
                self.choose_area_at(name, *point)
                for key in presses:
                    self.keys(key)
                self.wait_for_change(name, box, before, f"{what}, by keyboard")

    # ---------------------------------------------------------- what a reader gets

    CONTROL_ROLES = {"button", "checkbox", "textbox", "spinbutton", "slider", "combobox", "listbox", "link",
                     "radio", "switch", "searchbox", "menuitem", "tab"}

    @keep_evidence
    def test_accessibility_tree_names_every_control_and_the_variables_by_their_labels(self):
        self.browser.execute_cdp_cmd("Accessibility.enable", {})
        nodes = self.browser.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]
        unnamed, roles = [], []
        for node in nodes:
            if node.get("ignored"):
                continue
            role = node.get("role", {}).get("value", "")
            focusable = any(prop["name"] == "focusable" and prop["value"].get("value")
                            for prop in node.get("properties", []))
            if role in self.CONTROL_ROLES or (focusable and role != "RootWebArea"):
                roles.append(role)
                if not node.get("name", {}).get("value", "").strip():
                    unnamed.append((role, node.get("backendDOMNodeId")))
        self.assertEqual(unnamed, [], "controls without an accessible name")
        self.assertGreaterEqual(roles.count("group"), len(GAUGES), "each gauge is a named focusable group")

        # Each of the 20 variable controls is named by its row's visible label.
        document = self.browser.execute_cdp_cmd("DOM.getDocument", {"depth": 0})["root"]["nodeId"]
        controls = self.browser.execute_cdp_cmd("DOM.querySelectorAll", {
            "nodeId": document, "selector": "#variables input, #variables select"})["nodeIds"]
        labels = self.browser.execute_script(
            "return Array.from(document.querySelectorAll('#variables input, #variables select'),"
            " control => control.closest('.variable').querySelector('label').textContent)")
        named = []
        for node_id, label in zip(controls, labels):
            [ax, *_] = self.browser.execute_cdp_cmd("Accessibility.getPartialAXTree",
                                                    {"nodeId": node_id, "fetchRelatives": False})["nodes"]
            named.append((ax["role"]["value"], ax.get("name", {}).get("value", "")))
            self.assertTrue(named[-1][1].startswith(label), f"{named[-1]} is named by its label {label!r}")
        kinds = [role for role, _ in named]
        self.assertEqual((kinds.count("slider"), kinds.count("spinbutton"), kinds.count("combobox")), (8, 10, 2), named)

    @keep_evidence
    def test_gauge_captions_reach_a_contrast_of_4_5_to_1(self):
        ratios = self.browser.execute_script("""
            const channels = text => text.match(/[\d.]+/g).map(Number);
            const luminance = ([r, g, b]) => {
              const linear = c => (c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
              return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
            };
            const ground = element => {
              for (; element; element = element.parentElement) {
                const colour = channels(getComputedStyle(element).backgroundColor);
                if (colour.length < 4 || colour[3] === 1) return colour;
              }
              return [255, 255, 255];
            };
            return Array.from(document.querySelectorAll('.gauge figcaption'), caption => {
              const [a, b] = [luminance(channels(getComputedStyle(caption).color)), luminance(ground(caption))];
              return [caption.textContent, (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)];
            });""")
        self.assertEqual(len(ratios), len(GAUGES) + 1)
        for caption, ratio in ratios:
            self.assertGreaterEqual(ratio, 4.5, caption)

    @keep_evidence
    def test_messages_show_beside_their_control_and_nothing_moves(self):
        layout = """return Array.from(document.querySelectorAll('header, .gauge, aside section, main'),
                                       element => element.getBoundingClientRect().toJSON())"""
        before = self.browser.execute_script(layout)
        self.press("mizzel", 12, 10)
        message = self.wait_for(lambda: self.browser.find_element("id", "message-mizzel").text,
                                "the click's answer beside mizzel")
        self.assertRegex(message, r"^click \(1\d, \d+\) → ", "the answer to the click, beside its gauge")
        name = self.browser.find_element("id", "record-name")
        self.browser.execute_script(
            "arguments[0].value = '.' + 'x'.repeat(300); arguments[0].dispatchEvent(new Event('input'))", name)
        self.wait_for(lambda: self.browser.find_element("id", "record-message").text, "the name's message")
        self.browser.execute_script("arguments[0].value = 'recording'; arguments[0].dispatchEvent(new Event('input'))",
                                    name)
        self.browser.execute_script("say(document.getElementById('status'), 'x '.repeat(400), true)")
        self.assertEqual(self.browser.execute_script(layout), before, "the page laid out as before the messages")

    def row_message(self, token):
        """What a variable's row says beside it, and what the rest of its section says."""
        return self.browser.execute_script("""
            const row = document.querySelector(`#variables [data-token="${arguments[0]}"]`);
            const own = row.querySelector('.message');
            const others = Array.from(row.closest('section').querySelectorAll('.message'))
              .filter(slot => slot !== own).map(slot => slot.textContent).join('');
            return own && {text: own.textContent, error: own.classList.contains('is-error'), others};""", token)

    def engine_variable(self, token):
        return self.browser.execute_script(
            "return fetch('/api/panel').then(r => r.json()).then(panel => panel.variables[arguments[0]])", token)

    @keep_evidence
    def test_a_refused_variable_is_told_beside_its_row_until_its_row_is_taken(self):
        lever = "0x80"
        layout = """return Array.from(document.querySelectorAll('header, .gauge, aside section, .variable'),
                                       element => element.getBoundingClientRect().toJSON())"""
        before = self.browser.execute_script(layout)
        self.assertIsNotNone(self.row_message(lever), "the row has a line of its own for its messages")
        # A value the server refuses (no finite number), sent as the row sends its values.
        self.browser.execute_script("sendVariable(arguments[0], Infinity)", lever)
        told = self.wait_for(lambda: (told := self.row_message(lever)) and told["text"] and told,
                             "the refusal beside the lever's row")
        self.assertIn(lever, told["text"])
        self.assertTrue(told["error"])
        self.assertEqual(told["others"], "", "nothing said elsewhere in the section")
        self.assertEqual(self.browser.execute_script(layout), before, "the message moved nothing")
        self.set_field(lever, 0, 4000)
        self.wait_for(lambda: self.row_message(lever)["text"] == "", "the row's message cleared once it is taken")
        self.assertEqual(self.engine_variable(lever), 4000)

    def type_into(self, token, index, typed):
        """Types into one of a row's number fields key by key, and leaves it."""
        from selenium.webdriver.common.keys import Keys
        fields = f'#variables [data-token="{token}"] input[type=number]'
        field = self.browser.find_elements("css selector", fields)[index]
        field.click()
        for keys in (Keys.CONTROL + "a", typed, Keys.TAB):
            field.send_keys(keys)

    def taken_in_order(self, heading):
        """Values go out one at a time, in order: once a heading sent after them is
        taken, so was anything sent before it."""
        self.set_field("0x56", 0, heading)
        self.wait_for(lambda: self.engine_variable("0x56") == heading, f"the heading {heading}")

    @keep_evidence
    def test_a_number_field_without_a_finite_number_says_so_and_sends_nothing(self):
        latitude, lever = "0x47", "0x80"
        # (row, its fields set first, the field then typed in, what is typed, what the row says)
        cases = [(lever, [(0, 2000)], 0, "", "is empty"),
                 (lever, [(0, 3000)], 0, "1e999", "holds no number"),  # typed: the field reads it as none
                 (latitude, [(0, 2), (1, 15)], 1, "", "is empty")]  # the minutes
        for heading, (token, first, field, typed, said) in enumerate(cases, start=40):
            with self.subTest(token=token, field=field, typed=typed):
                for index, value in first:
                    self.set_field(token, index, value)
                self.taken_in_order(heading)
                held = self.engine_variable(token)
                self.assertNotEqual(held, 0, "the case under test: a value that is not 0")
                if typed:
                    self.type_into(token, field, typed)
                else:
                    self.set_field(token, field, typed)
                told = self.wait_for(lambda: self.row_message(token)["text"], "the row to say why nothing was sent")
                self.assertIn(said, told)
                self.assertIn("nothing was sent", told)
                self.assertTrue(self.row_message(token)["error"])
                self.taken_in_order(heading + 10)
                self.assertEqual(self.engine_variable(token), held, "nothing sent for the field")
                self.set_field(token, field, 1)
                self.wait_for(lambda: self.row_message(token)["text"] == "",
                              "the message cleared once the row is taken")

    @keep_evidence
    def test_an_empty_fly_field_says_so_beside_it_and_nothing_flies_or_turns(self):
        self.taken_in_order(70)
        position = [self.engine_variable(token) for token in ("0x47", "0x48")]
        for field, action, said in [("fly-heading", "change", "The heading is empty"),
                                    ("fly-knots", "play", "The ground speed is empty")]:
            with self.subTest(field=field):
                self.browser.execute_script("say(document.getElementById('fly-message'), '')")
                self.browser.execute_script("""
                    const field = document.getElementById(arguments[0]);
                    field.value = '';
                    if (arguments[1] === 'change') field.dispatchEvent(new Event('change'));
                    else document.getElementById('fly-play').click();""", field, action)
                told = self.wait_for(lambda: self.browser.find_element("id", "fly-message").text, "the fly message")
                self.assertIn(said, told)
                self.assertIn("nothing was sent", told)
                self.wait_for(lambda: self.browser.find_element("id", "fly-play").text == "Play", "the flight paused")
        self.assertEqual(self.engine_variable("0x56"), 70, "the heading as it was")
        self.assertEqual([self.engine_variable(token) for token in ("0x47", "0x48")], position, "no flight")
        self.browser.execute_script("""
            document.getElementById('fly-heading').value = 71;
            document.getElementById('fly-knots').value = 120;""")

    @keep_evidence
    def test_events_name_their_gauge_and_the_list_says_how_many_in_all(self):
        import urllib.request
        clicks = 505
        for _ in range(clicks):
            request = urllib.request.Request(self.url.rstrip("/") + "/api/gauges/mizzel/mouse", method="POST",
                                             data=json.dumps({"action": "click", "x": 3, "y": 3}).encode(),
                                             headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(request, timeout=WAIT_SECONDS) as answer:
                answer.read()
        total = self.browser.execute_script("return fetch('/api/events').then(r => r.json())")["relayed_total"]
        self.assertGreaterEqual(total, clicks)
        count = self.wait_for(lambda: (text := self.browser.find_element("id", "events-count").text)
                              and f"of {total} events" in text and text, "the count of every event")
        self.assertIn("the newest 500", count)
        items = self.browser.execute_script("return Array.from(document.querySelectorAll('#events li'), li => li.textContent)")
        self.assertEqual(len(items), 500)
        self.assertEqual(items[0], "mizzel: event 0x1019F, value 0")

    @keep_evidence
    def test_zz_flight_moves_the_aircraft_and_the_live_feed_runs(self):
        raw_values = "return Array.from(document.querySelectorAll('#variables .raw'), raw => raw.textContent)"
        before = self.browser.execute_script(raw_values)
        started = self.browser.execute_script("return performance.now()")
        self.browser.find_element("id", "fly-knots").clear()
        self.browser.find_element("id", "fly-knots").send_keys("400")
        sidebar = "return Array.from(document.querySelectorAll('aside section'), s => s.getBoundingClientRect().toJSON())"
        laid_out = self.browser.execute_script(sidebar)
        self.browser.find_element("id", "fly-play").click()
        try:
            self.assertEqual(self.browser.find_element("id", "fly-play").text, "Pause")
            self.assertEqual(self.browser.execute_script(sidebar), laid_out, "the sidebar stays where it was")
            self.wait_for(lambda: self.browser.execute_script(raw_values) != before, "the position to change")
            ticks = self.wait_for(lambda: (ticks := self.browser.execute_script(
                "return window.panelStats.ticks.filter(t => t >= arguments[0])", started))
                and len(ticks) >= LIVE_TICKS_WANTED and ticks, f"{LIVE_TICKS_WANTED} live frames")
        finally:
            self.browser.find_element("id", "fly-play").click()
        rate = (len(ticks) - 1) / (max(ticks[-1] - ticks[0], 1) / 1000)
        self.measurements["live frames per second while flying"] = round(rate, 1)


class EventsOfFrames(unittest.TestCase):
    """Events a gauge sends in the panel's frames, not in answer to a click: the
    fixture beside the faulting module sends one a frame while the latitude moves."""

    @classmethod
    def setUpClass(cls):
        moving = os.path.join(os.path.dirname(FAULTING_MODULE), "flight_event_gauge.dll")
        cls.server, cls.url, cls.browser = open_page([os.path.join(DIST, "mizzel.gau"), moving],
                                                     log_name="frames-server.log")
        wait_until(cls.browser, lambda: cls.browser.execute_script("return state.gauges.size") == 2, "the two gauges")

    @classmethod
    def tearDownClass(cls):
        stop_browser_and_server(cls.browser, cls.server)

    def events_shown(self):
        return self.browser.execute_script("return Array.from(document.querySelectorAll('#events li'), li => li.textContent)")

    @keep_evidence
    def test_an_event_sent_during_a_flight_is_listed_with_its_gauge(self):
        self.assertEqual(self.events_shown(), [], "a still panel sends nothing")
        self.browser.find_element("id", "fly-play").click()
        try:
            listed = wait_until(self.browser, lambda: self.events_shown(), "the flight's events in the list")
        finally:
            self.browser.find_element("id", "fly-play").click()
        self.assertEqual(listed[0], "flight_event_gauge: event 0x11020, value 1")
        self.assertRegex(self.browser.find_element("id", "events-count").text, r"^[1-9]\d* events?, newest first$")


def run_tests(usage):
    """Runs the calling script's tests, or says why they are skipped."""
    if len(sys.argv) < 4:
        print(usage)
        sys.exit(2)
    if importlib.util.find_spec("selenium") is None:
        skip("python3-selenium is not installed (./test.sh installs it)")
    if not os.path.exists("/usr/bin/chromedriver"):
        skip("chromium-driver is not installed (./test.sh installs it)")
    if engine_missing():
        skip("this gauge-host has no engine mode yet ('gauge-host engine' answers 'unknown command')")
    os.makedirs(OUTPUT, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)


def main():
    run_tests(__doc__)


if __name__ == "__main__":
    main()
