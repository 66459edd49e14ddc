"""The page's theme control switches the real window between light and dark: the page, the
window's own background and a screenshot of each, written into the build folder."""

import os
import re

from harness import wait_for
from test_title_bar import RealPageCase

SCREENS = os.environ.get("ZC_E2E_SCREENS", "")

# An element's computed colour property as red, green and blue bytes.
COLOUR = """
const context = document.createElement('canvas').getContext('2d');
context.fillStyle = getComputedStyle(document.querySelector(arguments[0]))[arguments[1]];
context.fillRect(0, 0, 1, 1);
return [...context.getImageData(0, 0, 1, 1).data.slice(0, 3)];
"""

# The middle of the status bar, an empty stretch with the body's colour.
STATUS_BAR_POINT = """
const r = document.querySelector('footer').getBoundingClientRect();
return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
"""
SEE_THROUGH = """
const style = document.createElement('style');
style.id = 'see-through';
style.textContent = '* { background: transparent !important; visibility: hidden !important; }';
document.head.append(style);
"""


def brightness(rgb):
    return (299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2]) / 1000


class ThemeTest(RealPageCase):
    def setUp(self):
        super().setUp()
        self.start_window()
        wait_for("the maximised state", self.window.maximized)
        wait_for("the page to fill the window", lambda: self.driver.execute(
            "return [innerWidth, innerHeight]") == list(self.window.size()), timeout=60)

    def pixel(self, x, y):
        out = self.desktop.run(["import", "-window", self.window.id(), "-crop", f"1x1+{x}+{y}",
                                "-depth", "8", "txt:-"], check=True)
        return [int(v, 16) for v in re.search(r"\s#(..)(..)(..)", out).groups()]

    def near(self, a, b):
        return all(abs(p - q) <= 2 for p, q in zip(a, b))

    def test_light_and_dark_paint_the_page_and_the_window(self):
        if not SCREENS:
            self.skipTest("ZC_E2E_SCREENS is not set")
        os.makedirs(SCREENS, exist_ok=True)
        spot = self.driver.execute(STATUS_BAR_POINT)
        shots = []
        for theme, dark in (("dark", True), ("light", False)):
            self.driver.click("[data-theme-menu]")
            self.driver.click(f"[data-theme-option='{theme}']")
            wait_for(f"the {theme} theme", lambda: self.driver.execute(
                "return document.documentElement.dataset.theme") == theme)
            body = self.driver.execute(COLOUR, "body", "backgroundColor")
            self.assertEqual(brightness(body) < 100, dark, body)
            # The preview's placeholder sits on black in both themes.
            self.assertGreater(brightness(self.driver.execute(COLOUR, "[data-no-video]", "color")),
                               200)
            wait_for(f"the page painted {body} at {spot}",
                     lambda: self.near(self.pixel(*spot), body))
            shot = os.path.join(SCREENS, f"main-{theme}.png")
            self.desktop.run(["import", "-window", self.window.id(), shot], check=True)
            with open(shot, "rb") as f:
                shots.append(f.read())

            # Through a see-through document the window's own background shows.
            self.driver.execute(SEE_THROUGH)
            wait_for("the window background", lambda: self.near(self.pixel(*spot), body))
            self.driver.execute("document.getElementById('see-through').remove();")
        self.assertNotEqual(shots[0], shots[1])
