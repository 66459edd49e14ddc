"""Ends of the program while a render writes into a folder on a FUSE file system whose closes
wait, as an NFS or SMB close does once its server went away: the window goes at once, the
single-instance guard is released before the process ends, which the kernel then holds, and a
start meanwhile opens its own window."""

import fcntl
import os
import signal
import subprocess
import threading
import time

from harness import APP_ID, REAL_APP, Window, alive, end_process, wait_for
from test_main_road import CLICK, MainRoadCase
from test_first_start import mounted
from test_title_bar import RealPageCase

HELD_FUSE = os.environ.get("ZC_E2E_HELD_FUSE", "")


class HeldFolder:
    """The FUSE pass-through whose requests the test holds, mounted at `point` over `backing`;
    `told` grows with what it reports."""

    def __init__(self, test, point, backing):
        os.makedirs(point)
        os.makedirs(backing)
        self.point = point
        self.helper = subprocess.Popen([HELD_FUSE, point, backing], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.told = []
        self.listener = threading.Thread(target=self.listen, daemon=True)
        self.listener.start()
        test.addCleanup(self.close)
        wait_for("the FUSE mount", lambda: mounted(point) or self.helper.poll() is not None)
        if not mounted(point):
            test.skipTest(f"a FUSE file system cannot be mounted here: {self.helper.stderr.read()}")

    def listen(self):
        for line in self.helper.stdout:
            self.told.append(line.strip())

    def tell(self, command):
        self.helper.stdin.write(command + "\n")
        self.helper.stdin.flush()

    def close(self):
        if self.helper.stdin.closed:
            return
        self.helper.stdin.close()  # releases what waits
        end_process(self.helper)
        if mounted(self.point):
            subprocess.run(["umount", "-l", self.point], check=False)
        self.listener.join(timeout=10)
        self.helper.stdout.close()
        self.helper.stderr.close()


class HeldFolderEndTest(MainRoadCase, RealPageCase):
    # The wind-down's bound; the window must be gone well before it ends.
    WIND_DOWN_SECONDS = 10

    def setUp(self):
        if not HELD_FUSE:
            self.skipTest("ZC_E2E_HELD_FUSE is not set: the build found no libfuse3")
        super().setUp()
        self.folder = HeldFolder(self, os.path.join(self.desktop.root, "remote"),
                                 os.path.join(self.desktop.root, "backing"))
        self.guard = os.path.join(self.desktop.env["XDG_RUNTIME_DIR"], APP_ID)
        # The page keeps its output options in its local storage, read when it loads.
        self.js("localStorage.setItem('outputOptions', JSON.stringify({outputDirectory: "
                "arguments[0]})); window.before = true; setTimeout(() => location.reload(), 0);",
                self.folder.point)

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
        for name in os.listdir(self.folder.point):
            if name.startswith("."):
                try:
                    total += os.path.getsize(os.path.join(self.folder.point, name))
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
        self.folder.tell("hold flush")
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
        self.assertTrue(any(line.startswith("held flush") for line in self.folder.told),
                        self.folder.told)
        self.assertEqual(self.desktop.run(["xdotool", "search", "--all", "--pid", str(app)]),
                         "", "the ending process kept a window")

        self.folder.tell("release")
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
