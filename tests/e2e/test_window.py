import json
import os
import subprocess
import time

from harness import APP, DesktopTest, Driver, Window, wait_for


class WindowTest(DesktopTest):
    def test_page_shows_the_window_and_a_second_launch_presents_it(self):
        started = time.monotonic()
        first = self.desktop.spawn([APP])
        window = Window(self.desktop, first.pid)
        window.wait_exists()
        wait_for("the page to show the window", window.mapped, timeout=15)
        wait_for("the maximised state", window.maximized)
        self.assertTrue(window.undecorated())
        # The compiled-in icon, for the window and its task-bar button.
        icons = self.desktop.run(["xprop", "-id", window.id(), "_NET_WM_ICON"])
        self.assertEqual(icons.count("Icon ("), 1, icons[:200])
        self.assertIn("Icon (32 x 32)", icons)

        self.desktop.run(["xdotool", "windowminimize", window.id()], check=True)
        wait_for("the window to be minimised", window.minimized)
        second = subprocess.run([APP], env=self.desktop.env, timeout=20)
        self.assertEqual(second.returncode, 0)
        wait_for("the window to come back", lambda: window.mapped() and not window.minimized())
        all_windows = wait_for("the windows", lambda: self.desktop.run(
            ["xdotool", "search", "--name", "^Zephyr Cast$"]).split())
        self.assertEqual(len(all_windows), 1)
        self.assertIsNone(first.poll())

        # The watchdog finds the window visible and says nothing.
        time.sleep(max(0.0, 22 - (time.monotonic() - started)))
        self.assertNotIn("Frontend did not show", self.desktop.log_text())


class WindowStateTest(DesktopTest):
    def start(self):
        driver = Driver(self.desktop)
        wait_for("the page", lambda: driver.execute("return !!window.pageReady"))
        window = Window(self.desktop, driver.app_pid())
        window.wait_exists()
        wait_for("the window to be shown", window.mapped)
        return driver, window

    def saved(self):
        with open(os.path.join(self.desktop.work_dir, ".window-state.json")) as f:
            return json.load(f)["main"]

    def test_size_maximised_state_and_storage_survive_a_restart(self):
        driver, window = self.start()
        self.assertEqual(driver.execute("return localStorage.getItem('e2e.runs')"), "1")
        wait_for("the maximised state", window.maximized)
        self.assertEqual(driver.invoke("shell:window.toggle_maximize"), ["ok", None])
        wait_for("the restored state", lambda: not window.maximized())
        self.desktop.run(["xdotool", "windowsize", window.id(), "1100", "700"], check=True)
        wait_for("the new size", lambda: window.size() == (1100, 700))
        wait_for("the page to hear it", lambda: driver.invoke("shell:window.is_maximized") ==
                 ["ok", False])
        driver.quit()
        saved = self.saved()
        self.assertEqual((saved["width"], saved["height"], saved["maximized"]),
                         (1100, 700, False))
        self.assertNotIn("visible", saved)

        driver, window = self.start()
        self.assertEqual(driver.execute("return localStorage.getItem('e2e.runs')"), "2")
        self.assertFalse(window.maximized())
        self.assertEqual(window.size(), (1100, 700))
        # It shrinks to the minimum size and no further.
        self.desktop.run(["xdotool", "windowsize", window.id(), "500", "400"], check=True)
        wait_for("the minimum size", lambda: window.size() == (960, 600))
        self.assertEqual(driver.invoke("shell:window.toggle_maximize"), ["ok", None])
        wait_for("the maximised state", window.maximized)
        driver.quit()
        saved = self.saved()
        self.assertEqual((saved["width"], saved["height"], saved["maximized"]),
                         (960, 600, True))

    def test_a_window_restored_full_screen_leaves_it_by_toggling_maximise(self):
        os.makedirs(self.desktop.work_dir, exist_ok=True)
        with open(os.path.join(self.desktop.work_dir, ".window-state.json"), "w") as f:
            json.dump({"main": {"width": 1100, "height": 700, "x": 50, "y": 50,
                                "maximized": False, "fullscreen": True}}, f)
        driver, window = self.start()
        wait_for("the full-screen state", window.fullscreen)
        self.assertEqual(driver.invoke("shell:window.toggle_maximize"), ["ok", None])
        wait_for("the normal state", lambda: not window.fullscreen())
        wait_for("the saved size", lambda: window.size() == (1100, 700))
        self.assertFalse(window.maximized())
        # From there on toggling maximises as it always does.
        self.assertEqual(driver.invoke("shell:window.toggle_maximize"), ["ok", None])
        wait_for("the maximised state", window.maximized)
        driver.quit()
        saved = self.saved()
        self.assertEqual((saved["maximized"], saved["fullscreen"]), (True, False))


class OffScreenStateTest(DesktopTest):
    """Without a window manager nothing keeps a window on the screen but the program."""

    window_manager = False

    def test_a_window_saved_off_screen_is_restored_with_its_title_bar_on_the_screen(self):
        os.makedirs(self.desktop.work_dir, exist_ok=True)
        with open(os.path.join(self.desktop.work_dir, ".window-state.json"), "w") as f:
            json.dump({"main": {"width": 1100, "height": 700, "x": -5000, "y": -5000,
                                "maximized": False}}, f)
        driver = Driver(self.desktop)
        self.addCleanup(driver.quit)
        wait_for("the page", lambda: driver.execute("return !!window.pageReady"))
        window = Window(self.desktop, driver.app_pid())
        window.wait_exists()
        wait_for("the window to be shown", window.mapped)
        x, y = window.position()
        width, _ = window.size()
        # The screen is 1600x1000; the title bar is the window's top 40 pixels.
        self.assertGreaterEqual(y, 0)
        self.assertLessEqual(y + 40, 1000)
        self.assertGreaterEqual(min(x + width, 1600) - max(x, 0), 100, (x, y, width))
