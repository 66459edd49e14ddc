"""The close question of the real page, asked by the title bar's close button and answered
from the keyboard."""

from harness import REAL_APP, Window, alive, wait_for
from test_title_bar import ENGLISH, RealPageCase


class CloseQuestionTest(RealPageCase):
    def test_no_keeps_the_window_and_yes_exits_with_0(self):
        app = self.desktop.spawn([REAL_APP])
        window = Window(self.desktop, app.pid)
        wait_for("the page to show the window", window.mapped, timeout=60)
        wait_for("the maximised state", window.maximized)

        self.ask_to_close(window, app.pid)
        self.xdotool("key", "alt+n")
        wait_for("the question to close", lambda: self.desktop.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(app.pid)]).split() ==
            [window.id()])
        self.assertTrue(alive(app.pid))
        self.assertTrue(window.mapped())

        self.ask_to_close(window, app.pid)
        self.xdotool("key", "alt+y")
        wait_for("the question to close", lambda: self.desktop.run(
            ["xdotool", "search", "--onlyvisible", "--name", f"^{ENGLISH['confirm']}$"]) == "")
        self.assertEqual(app.wait(timeout=60), 0)
