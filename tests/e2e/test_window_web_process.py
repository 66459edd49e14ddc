"""The web process behind the page ends (killed, as an out-of-memory kill or a crash of the
engine does): the page comes back; when it keeps ending, the window says so and closing it
ends the program. WebDriver's session ends with the web process, so these tests start the
program themselves and read what the page did from the log."""

import os
import signal
import subprocess
import time

from harness import APP, REAL_APP, DesktopTest, Window, alive, wait_for
from test_file_dialog import DialogKeys
from test_title_bar import RealPageCase

GIVEN_UP = "it keeps ending, so the page is given up"
CHOICE_NOT_USED = "Choice not used"
LOADED_AGAIN = "The web process ended unexpectedly: it crashed or was killed; loading the page again"


def web_process(desktop, app):
    """The program's web process, once there is one."""
    def found():
        out = subprocess.run(["pgrep", "-P", str(app), "-x", "WebKitWebProces"],
                             capture_output=True, text=True).stdout.split()
        return int(out[0]) if len(out) == 1 else None
    return wait_for("the web process", found)


def kill_web_process(desktop, app):
    process = web_process(desktop, app)
    os.kill(process, signal.SIGKILL)
    wait_for("the web process to end", lambda: not alive(process))


class WebProcessTest(DesktopTest):
    def ready_runs(self):
        return self.desktop.log_text().count("e2e page ready, run ")

    def test_the_page_comes_back_and_a_page_that_keeps_ending_is_given_up(self):
        app = self.desktop.spawn([APP])
        window = Window(self.desktop, app.pid)
        wait_for("the page", lambda: self.ready_runs() == 1, timeout=60)
        # Twice within a minute the page comes back, its calls answered.
        for run in (2, 3):
            kill_web_process(self.desktop, app.pid)
            killed = time.monotonic()
            wait_for(f"the page's start {run}", lambda: f"e2e page ready, run {run}" in
                     self.desktop.log_text(), timeout=10)
            self.assertLess(time.monotonic() - killed, 10)
        log = self.desktop.log_text()
        self.assertEqual(log.count(LOADED_AGAIN), 2, log)
        # The third end within the minute: the window shows its own message and frame, and
        # the system's close ends the program through its wind-down.
        kill_web_process(self.desktop, app.pid)
        wait_for("the page given up", lambda: GIVEN_UP in self.desktop.log_text())
        wait_for("the window's own frame", lambda: not window.undecorated())
        self.assertTrue(window.mapped())
        self.assertEqual(self.ready_runs(), 3)
        self.desktop.run(["xdotool", "windowactivate", "--sync", window.id(), "key", "alt+F4"],
                         check=True)
        self.assertEqual(app.wait(timeout=60), 0)
        self.assertIn("Ending: stopping the running work", self.desktop.log_text())


class RealPageWebProcessTest(RealPageCase):
    def test_after_a_killed_web_process_the_close_button_ends_the_program(self):
        if not REAL_APP:
            self.skipTest("ZC_E2E_REAL_APP is not set")
        app = self.desktop.spawn([REAL_APP])
        window = Window(self.desktop, app.pid)
        wait_for("the page to show the window", window.mapped, timeout=60)
        kill_web_process(self.desktop, app.pid)
        wait_for("the page again", lambda: LOADED_AGAIN in self.desktop.log_text())
        self.ask_to_close(window, app.pid)
        self.xdotool("key", "alt+y")
        self.assertEqual(app.wait(timeout=60), 0)
        self.assertIn("Ending: stopping the running work", self.desktop.log_text())


class RealPageDialogTest(DialogKeys, RealPageCase):
    def test_a_file_chosen_after_the_web_process_died_is_not_dropped_unsaid(self):
        # In the home folder, which the dialog opens with Alt+Home.
        open(os.path.join(self.desktop.env["HOME"], "chosen.mp4"), "wb").close()
        self.start_window()
        app = self.driver.app_pid()
        self.driver.execute("document.querySelector('[data-add-videos]').click(); return true")
        wait_for("the file dialog", lambda: self.desktop.run(
            ["xdotool", "getactivewindow", "getwindowname"]).strip() == "Open File")
        kill_web_process(self.desktop, app)
        wait_for("the page again", lambda: LOADED_AGAIN in self.desktop.log_text())
        self.answer_dialog("Open File", [("alt+Home",), ("ctrl+l",), "chosen.mp4", ("Return",)])
        # The page that asked is gone: the user is told that the choice was not used.
        self.answer_dialog(CHOICE_NOT_USED, [("Return",)])
        wait_for("the notice to close", lambda: self.desktop.run(
            ["xdotool", "search", "--onlyvisible", "--name", f"^{CHOICE_NOT_USED}$"]) == "")
        self.assertTrue(alive(app))
        # WebDriver's session ended with the web process.
        os.kill(app, signal.SIGTERM)
        wait_for("the program to end", lambda: not alive(app), timeout=60)
