"""Ends of the program while a render writes into a folder on a FUSE file system whose closes
wait, as an NFS or SMB close does once its server went away: the window goes at once, the
single-instance guard is released before the process ends, which the kernel then holds, and a
start meanwhile opens its own window."""

import fcntl
import os
import signal
import time

from fuse_mounts import held_fuse
from harness import APP_ID, REAL_APP, Window, alive, end_process, wait_for
from test_main_road import CLICK, MainRoadCase
from test_title_bar import RealPageCase


class HeldFolderEndTest(MainRoadCase, RealPageCase):
    # The wind-down's bound; the window must be gone well before it ends.
    WIND_DOWN_SECONDS = 10

    def setUp(self):
        super().setUp()
        backing = os.path.join(self.desktop.root, "backing")
        os.makedirs(backing)
        self.folder = self.enterContext(held_fuse(backing))
        self.guard = os.path.join(self.desktop.env["XDG_RUNTIME_DIR"], APP_ID)
        # The page keeps its output options in its local storage, read when it loads.
        self.js("localStorage.setItem('outputOptions', JSON.stringify({outputDirectory: "
                "arguments[0]})); window.before = true; setTimeout(() => location.reload(), 0);",
                self.folder.path)

        def loaded_again():
            try:
                return self.js("return !window.before && "
                               "!!document.querySelector('[data-add-videos]')")
            except AssertionError:
                return False  # the page is loading
        wait_for("the page again", loaded_again, timeout=60)

    def guard_held(self):
        """Whether an instance holds the single-instance lock."""
        fd = os.open(os.path.join(self.guard, "instance.lock"), os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return False
        except BlockingIOError:
            return True
        finally:
            os.close(fd)

    def staged_bytes(self):
        total = 0
        for name in os.listdir(self.folder.path):
            if name.startswith("."):
                try:
                    total += os.path.getsize(os.path.join(self.folder.path, name))
                except FileNotFoundError:
                    pass
        return total

    def end_during_a_render(self, leave, start_while_winding_down):
        """Renders into the held folder, holds its closes and ends the program by `leave`; a new
        start is made during the wind-down, or once the guard is released."""
        self.import_clips(["long.mp4"], 12, "640x360")
        self.js(CLICK, "[data-select-all]", 0)
        self.set_output(2, 2)
        self.js(CLICK, "[data-start]", 0)
        wait_for("renders writing into the held folder", self.staged_bytes, timeout=240)
        app = self.driver.app_pid()
        window = Window(self.desktop, app)
        window.wait_exists()
        self.folder.hold_flush()
        left_at = time.monotonic()
        leave(app)
        wait_for("the window to go", lambda: not window.mapped(),
                 timeout=self.WIND_DOWN_SECONDS / 2)
        print(f"the window went after {time.monotonic() - left_at:.2f} s", flush=True)
        self.assertTrue(self.guard_held(), "the window stayed until the wind-down had ended")
        # No later start is handed to the ending instance.
        wait_for("the socket to go", lambda: not os.path.exists(
            os.path.join(self.guard, "instance.sock")), timeout=self.WIND_DOWN_SECONDS / 2)

        if start_while_winding_down:
            later = self.desktop.spawn([REAL_APP])
        else:
            # Released while the kernel still holds the ending process.
            wait_for("the guard's release", lambda: not self.guard_held(),
                     timeout=self.WIND_DOWN_SECONDS * 4)
            later = self.desktop.spawn([REAL_APP])
        wait_for("the later start's window", Window(self.desktop, later.pid).mapped, timeout=90)
        self.assertTrue(alive(app), "nothing held the end: the test holds no close")
        self.assertTrue(any(line.startswith("flush") for line in self.folder.held),
                        self.folder.held)
        self.assertEqual(self.desktop.run(["xdotool", "search", "--all", "--pid", str(app)]),
                         "", "the ending process kept a window")

        self.folder.release()
        wait_for("the ended process to go", lambda: not alive(app), timeout=60)
        later.terminate()
        self.assertEqual(later.wait(timeout=60), 0)

    def test_yes_to_the_close_question_while_a_close_waits(self):
        def close_and_confirm(app):
            self.js(CLICK, "[data-window=close]", 0)
            self.exit_question(app)
            self.xdotool("key", "alt+y")
        self.end_during_a_render(close_and_confirm, start_while_winding_down=True)

    def test_a_termination_signal_while_a_close_waits(self):
        self.end_during_a_render(lambda app: os.kill(app, signal.SIGTERM),
                                 start_while_winding_down=False)
