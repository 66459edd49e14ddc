"""The real page's title bar in the real window: dragging, maximising and minimising with the
real pointer."""

import itertools
import json
import os

from harness import REAL_APP, RealAppTest, Window, wait_for

LOCALES = os.path.join(os.path.dirname(__file__), "..", "..", "ui", "src", "i18n", "locales")


def table(code):
    with open(os.path.join(LOCALES, f"{code}.json"), encoding="utf-8") as f:
        return json.load(f)


ENGLISH = table("en")

CENTRE = """
const r = document.querySelector(arguments[0]).getBoundingClientRect();
return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
"""
# The middle of the free stretch of the bar, which is no control.
BAR_POINT = """
const bar = document.querySelector('[data-drag-region]');
const [left, right] = bar.children;
const x = Math.round((left.getBoundingClientRect().right + right.getBoundingClientRect().left) / 2);
const y = Math.round(bar.getBoundingClientRect().height / 2);
return document.elementFromPoint(x, y) === bar ? [x, y] : null;
"""


class RealPageCase(RealAppTest):
    def xdotool(self, *args):
        self.desktop.run(["xdotool", *map(str, args)], check=True)

    def exit_question(self, pid, timeout=30):
        """The exit question's window once it has the keyboard."""
        def shown():
            found = self.desktop.run(["xdotool", "search", "--all", "--onlyvisible", "--pid",
                                      str(pid), "--name", f"^{ENGLISH['confirm']}$"]).split()
            active = self.desktop.run(["xdotool", "getactivewindow"]).strip()
            return active if active in found else None
        return wait_for("the exit question", shown, timeout)

    def ask_to_close(self, window, pid):
        """Presses the close button until the question shows: a press while the page's start-up
        check still holds its progress dialog open is taken by that dialog."""
        # The close button is the last one of the bar, 46 pixels wide and 40 high.
        width, _ = window.size()
        left, top = window.position()
        for _ in range(12):
            self.xdotool("mousemove", left + width - 23, top + 20, "click", 1)
            try:
                return self.exit_question(pid, timeout=5)
            except AssertionError:
                continue
        return self.exit_question(pid)

    def start_window(self):
        """Starts the program through WebDriver and waits until the page has shown its window."""
        self.driver = self.start_checked()
        self.window = Window(self.desktop, wait_for("the program", self.driver.app_pid))
        wait_for("the page to show the window", self.window.mapped, timeout=60)


class WindowControlsTest(RealPageCase):
    def setUp(self):
        super().setUp()
        self.start_window()

    def screen_point(self, script, *args):
        """A point given by the page in its own pixels, on the screen."""
        x, y = wait_for("the point", lambda: self.driver.execute(script, *args))
        left, top = self.window.position()
        return left + x, top + y

    def maximize_label(self):
        return self.driver.execute(
            "return document.querySelector('[data-window=maximize]').getAttribute('aria-label')")

    def test_bar_drags_maximises_and_minimises_the_window(self):
        wait_for("the maximised state", self.window.maximized)
        self.assertTrue(self.window.undecorated())
        wait_for("the restore button", lambda: self.maximize_label() == ENGLISH["restore"])
        self.xdotool("mousemove", *self.screen_point(CENTRE, "[data-window=maximize]"),
                     "click", 1)
        wait_for("the restored state", lambda: not self.window.maximized())
        wait_for("the maximise button", lambda: self.maximize_label() == ENGLISH["maximize"])

        # Press on the bar, nudge the pointer until the window follows it, then drag it on.
        x, y = self.screen_point(BAR_POINT)
        start = self.window.position()
        self.xdotool("mousemove", x, y, "mousedown", 1)
        nudges = itertools.cycle([x + 2, x])

        def follows():
            self.xdotool("mousemove", next(nudges), y)
            return self.window.position() != start
        wait_for("the window to follow the pointer", follows)
        self.xdotool("mousemove", x + 150, y + 100, "mouseup", 1)
        wait_for("the window at the pointer", lambda: all(
            abs(now - then - by) <= 2
            for now, then, by in zip(self.window.position(), start, (150, 100))))

        # A double click on the bar toggles maximised both ways.
        for maximized, label in ((True, "restore"), (False, "maximize")):
            self.xdotool("mousemove", *self.screen_point(BAR_POINT), "click", "--repeat", 2, 1)
            wait_for(f"maximised {maximized}", lambda: self.window.maximized() == maximized)
            wait_for(f"the {label} button", lambda: self.maximize_label() == ENGLISH[label])

        self.xdotool("mousemove", *self.screen_point(CENTRE, "[data-window=minimize]"),
                     "click", 1)
        wait_for("the window to be minimised", self.window.minimized)
