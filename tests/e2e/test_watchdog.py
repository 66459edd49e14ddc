import time

from harness import HIDDEN_APP, DesktopTest, Window, wait_for

WARNING = "Frontend did not show the main window within 20s; showing it"


class WatchdogTest(DesktopTest):
    def test_watchdog_shows_a_window_that_the_page_never_shows(self):
        started = time.monotonic()
        app = self.desktop.spawn([HIDDEN_APP])
        window = Window(self.desktop, app.pid)
        wait_for("the set-up", lambda: "work_dir:" in self.desktop.log_text())
        time.sleep(2)  # time for a page that would show the window
        self.assertFalse(window.mapped())
        wait_for("the watchdog", window.mapped, timeout=40, interval=0.25)
        self.assertGreaterEqual(time.monotonic() - started, 19.5)
        log = self.desktop.log_text()
        self.assertEqual(log.count(WARNING), 1, log)
        self.assertIn("WARN [main_window.cpp:", log)
