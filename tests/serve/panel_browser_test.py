#!/usr/bin/python3
"""A panel file live in headless Chromium, against the real engine: each window on
the page shows what preview draws of the same state, pixel for pixel, and a click
and a drag on gauges drawn at another size than their own, and a key pressed from
the keyboard, land where the host's own mapping puts them. A failing test leaves a screenshot and the page's log in
OUTPUT_DIR.

The panel is panels/cockpit.panel, its modules found in DIST_DIR.

usage: panel_browser_test.py DIST_DIR OUTPUT_DIR   (exit 77: skipped)"""

import base64
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test  # noqa: E402  (its helpers: the server, the browser, waiting)
from browser_test import keep_evidence, wait_until  # noqa: E402

DIST, OUTPUT = (sys.argv[1:3] if len(sys.argv) >= 3 else (None, None))

# The repository's example panel: velnor at 70 % and mizzel at 200 % over a drawn
# background, trosmark at 130 % and tarvek at 150 % in a window of their own.
PANEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "panels", "cockpit.panel")
WINDOWS = ("main", "quadrant")
GAP = 8  # between and around the windows in preview's picture

# How many pixels of a window on the page differ from the same box of a PNG (base64),
# or null while the window is not drawn yet.
DIFFERING_PIXELS = """
const [name, png, left, top, done] = arguments;
const canvas = document.querySelector(`canvas[data-window="${name}"]`);
if (!canvas || !canvas.dataset.drawn) { done(null); return; }
const shown = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
const image = new Image();
image.onload = () => {
  const scratch = document.createElement("canvas");
  scratch.width = image.naturalWidth;
  scratch.height = image.naturalHeight;
  const context = scratch.getContext("2d");
  context.drawImage(image, 0, 0);
  const expected = context.getImageData(left, top, canvas.width, canvas.height).data;
  let differing = 0;
  for (let at = 0; at < shown.length; at += 4)
    if (shown[at] !== expected[at] || shown[at + 1] !== expected[at + 1] || shown[at + 2] !== expected[at + 2]) differing++;
  done(differing);
};
image.src = `data:image/png;base64,${png}`;
"""

# Where a window pixel is in the viewport.
WINDOW_VIEWPORT_POINT = """
const [name, x, y] = arguments;
const canvas = document.querySelector(`canvas[data-window="${name}"]`);
canvas.scrollIntoView({block: 'nearest'});
const box = canvas.getBoundingClientRect();
const scale = box.width / canvas.width;
return [Math.round(box.left + (x + 0.5) * scale), Math.round(box.top + (y + 0.5) * scale)];
"""


class LivePanelFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.panel = os.path.abspath(PANEL)
        cls.server, cls.url = browser_test.start_server([cls.panel], log_name="panel-server.log")
        try:
            cls.browser = browser_test.start_browser()
        except Exception:
            cls.server.kill()
            raise
        cls.browser.set_script_timeout(browser_test.WAIT_SECONDS)
        cls.browser.get(cls.url)

    @classmethod
    def tearDownClass(cls):
        browser_test.stop_browser_and_server(cls.browser, cls.server)
        cls.work.cleanup()

    def preview(self, *steps):
        """preview's picture of the panel after the steps (--click-at and --drag-at
        arguments), base64."""
        picture = os.path.join(self.work.name, "preview.png")
        subprocess.run([os.path.join(DIST, "gauge-host"), "preview", self.panel, "-o", picture, "--modules", DIST,
                        *steps],
                       check=True, capture_output=True, timeout=300)
        with open(picture, "rb") as drawn:
            return base64.b64encode(drawn.read()).decode()

    def window_widths(self):
        return self.browser.execute_script(
            "return [...document.querySelectorAll('canvas[data-window]')].map(canvas => canvas.width)")

    def assert_windows_show(self, png, what):
        """Each window on the page comes to show its box of preview's picture."""
        left = GAP
        for name, width in zip(WINDOWS, self.window_widths()):
            wait_until(self.browser, lambda: self.browser.execute_async_script(
                DIFFERING_PIXELS, name, png, left, GAP) == 0, f"window {name} to show preview's picture {what}")
            left += width + GAP

    def press(self, window, point, to=None):
        from selenium.webdriver.common.actions.action_builder import ActionBuilder
        actions = ActionBuilder(self.browser)
        start = self.browser.execute_script(WINDOW_VIEWPORT_POINT, window, *point)
        pointer = actions.pointer_action.move_to_location(*start).pointer_down()
        if to:
            pointer.pause(0.2).move_to_location(*self.browser.execute_script(WINDOW_VIEWPORT_POINT, window, *to))
            pointer.pause(0.5)
        pointer.pointer_up()
        actions.perform()

    def events_shown(self):
        return self.browser.execute_script(
            "return [...document.querySelectorAll('#events li')].map(item => item.textContent)")

    def sent(self, window):
        """The window point the page last sent, as it says beside the window."""
        said = self.browser.find_element("id", f"message-window-{window}").text
        x, y = said[said.index("(") + 1:said.index(")")].split(", ")
        return f"{window},{x},{y}"

    @keep_evidence
    def test_windows_input_and_pictures(self):
        self.assertEqual(self.window_widths(), [600, 548])
        self.assert_windows_show(self.preview(), "before any input")
        # velnor's first key, (3, 0) 20 x 35 of its own pixels, is (42, 60) 14 x 24 of the window.
        self.press("main", (48, 70))
        key_events = lambda: sum(text.startswith("velnor: event 0x10000") for text in self.events_shown())
        wait_until(self.browser, lambda: key_events() == 1, "velnor's key event on the page")
        clicked = self.sent("main")
        # From the keyboard: the window takes the focus with its first area chosen,
        # velnor's key, and Enter presses its middle.
        self.browser.execute_script("document.querySelector('canvas[data-window=\"main\"]').parentElement.focus()")
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(self.browser).send_keys("\ue007").perform()  # Enter
        wait_until(self.browser, lambda: key_events() == 2, "the key pressed from the keyboard")
        pressed = self.sent("main")
        self.assertEqual(pressed, "main,49,72")
        # trosmark's first lever, grown to 130 %, dragged down.
        self.press("quadrant", (380, 150), to=(380, 250))
        wait_until(self.browser, lambda: any(text.startswith("trosmark: event 0x1011C") for text in self.events_shown()),
                   "trosmark's lever event on the page")
        wait_until(self.browser, lambda: self.sent("quadrant").endswith(("249", "250", "251")), "the drag's last point")
        self.assert_windows_show(self.preview("--click-at", clicked, "--click-at", pressed,
                                              "--drag-at", self.sent("quadrant")),
                                 "after the clicks and the drag")


def skip_when_unable():
    if DIST is None:
        raise SystemExit(__doc__)
    browser_test.DIST, browser_test.OUTPUT = DIST, OUTPUT
    os.makedirs(OUTPUT, exist_ok=True)
    try:
        import selenium  # noqa: F401
    except ImportError:
        browser_test.skip("python3-selenium is not installed")
    if not os.path.exists("/usr/bin/chromedriver"):
        browser_test.skip("chromium-driver is not installed")


if __name__ == "__main__":
    skip_when_unable()
    unittest.main(argv=sys.argv[:1])
