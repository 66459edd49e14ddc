"""The first start on an empty work folder: the page downloads the helper programs from the
service stand-in and installs them; the next start finds them current and downloads nothing."""

import fcntl
import json
import os
import signal
import subprocess
import time

from fuse_mounts import FuseServer
from harness import APP, DesktopTest, Driver, RealAppTest, Window, alive, wait_for

WAITING_FUSE = os.environ.get("ZC_E2E_WAITING_FUSE", "")

LISTED_VERSION = "e2e-7.1"

DIALOG_OPEN = "const d = document.querySelector('[data-download-dialog]'); return !!d && d.open;"
STORED = "return localStorage.getItem('ffmpeg');"


class FirstStartTest(RealAppTest):
    service_args = ("--libs-version", LISTED_VERSION)

    def setUp(self):
        super().setUp()
        self.program = os.path.join(self.desktop.work_dir, "ffmpeg", "bin", "ffmpeg")
        self.archive = os.path.join(self.desktop.work_dir, "tmp", "ffmpeg-linux.zip")

    def runs(self):
        if not os.access(self.program, os.X_OK):
            return False
        done = subprocess.run([self.program, "-version"], capture_output=True, text=True)
        return done.returncode == 0 and done.stdout.startswith("ffmpeg version")

    def test_installs_the_helper_programs_once(self):
        driver = self.start_app()
        wait_for("the progress dialog", lambda: driver.execute(DIALOG_OPEN), timeout=60)
        wait_for("ffmpeg in the work folder", self.runs, timeout=60)
        wait_for("the remembered version", lambda: driver.execute(STORED) == LISTED_VERSION)
        wait_for("the dialog to close", lambda: not driver.execute(DIALOG_OPEN))
        self.assertEqual(driver.execute("return sessionStorage.getItem('hasCheckedUpdate');"),
                         "true")
        for name in ("ffprobe", "ffplay"):
            self.assertTrue(os.access(os.path.join(os.path.dirname(self.program), name), os.X_OK))
        installed = (os.stat(self.archive).st_mtime_ns, os.stat(self.program).st_mtime_ns)
        # The page's log lines reach the log file a few seconds after they are written.
        wait_for("the download in the log",
                 lambda: "downloading ffmpeg from" in self.desktop.log_text(), timeout=30)
        driver.quit()

        driver = self.start_app()
        wait_for("the second check", lambda: driver.execute(
            "return sessionStorage.getItem('hasCheckedUpdate');") == "true", timeout=60)
        self.assertFalse(driver.execute(DIALOG_OPEN))
        wait_for("the second check in the log",
                 lambda: "ffmpeg no need to update" in self.desktop.log_text(), timeout=30)
        driver.quit()
        log = self.desktop.log_text()
        self.assertEqual(log.count("downloading ffmpeg from"), 1, log)
        self.assertIn("ffmpeg no need to update", log)
        self.assertEqual((os.stat(self.archive).st_mtime_ns, os.stat(self.program).st_mtime_ns),
                         installed)


class RedirectedFirstStartTest(FirstStartTest):
    """The listed archive answers first with a redirect that carries a short page."""

    service_args = ("--libs-version", LISTED_VERSION, "--redirect-downloads")

    def test_installs_the_helper_programs_once(self):
        driver = self.start_app()
        wait_for("ffmpeg in the work folder", self.runs, timeout=60)
        wait_for("the remembered version", lambda: driver.execute(STORED) == LISTED_VERSION)
        wait_for("the dialog to close", lambda: not driver.execute(DIALOG_OPEN))
        for name in ("ffprobe", "ffplay"):
            self.assertTrue(os.access(os.path.join(os.path.dirname(self.program), name), os.X_OK))
        driver.quit()


def write_empty_objects(path, size):
    """A JSON array of empty objects `size` bytes long, as a damaged or planted file may be."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    block = b"{}," * (1 << 20)
    with open(path, "wb") as out:
        out.write(b"[")
        left = size - 3
        while left > len(block):
            out.write(block)
            left -= len(block)
        out.write(b" " * left + b"{}]")


class LeftoversStartTest(DesktopTest):
    """A start on a work folder that earlier runs, a damaged disk or a hand left odd: huge
    local state files, and staged files of a page import and of a render cut off by the end of
    the program."""

    def test_the_window_shows_soon_and_the_leftovers_are_gone(self):
        work = self.desktop.work_dir
        for name in (os.path.join("data", "app_state.json"), ".window-state.json"):
            write_empty_objects(os.path.join(work, name), 200 << 20)
        staged = os.path.join(work, "SrcVideos", ".clip.mp4.0123456789abcdef.part.mp4")
        os.makedirs(os.path.dirname(staged))
        with open(staged, "wb") as out:
            out.write(b"\0" * 4096)
        kept = os.path.join(work, "SrcVideos", "clip.mp4")
        with open(kept, "wb") as out:
            out.write(b"\0" * 4096)
        # A render of the default output folder cut off by the end of the program.
        staged_output = os.path.join(work, "OutputVideos",
                                     ".clip_1.mp4.0123456789abcdef.part.mp4")
        os.makedirs(os.path.dirname(staged_output))
        with open(staged_output, "wb") as out:
            out.write(b"\0" * 4096)
        # And of a folder the user chose, which the renders put on the record; a staged output
        # that another writer still holds and a finished one stay.
        chosen = os.path.join(self.desktop.root, "Videos")
        os.makedirs(chosen)
        with open(os.path.join(work, "data", "output_folders.json"), "w") as out:
            json.dump([chosen], out)
        staged_chosen = os.path.join(chosen, ".clip_2.mp4.0123456789abcdef.part.mp4")
        held = open(os.path.join(chosen, ".clip_3.mp4.0123456789abcdef.part.mp4"), "wb")
        self.addCleanup(held.close)
        fcntl.flock(held, fcntl.LOCK_EX)
        finished = os.path.join(chosen, "clip_1.mp4")
        for path in (staged_chosen, finished):
            with open(path, "wb") as out:
                out.write(b"\0" * 4096)

        started = time.monotonic()
        app = self.desktop.spawn([APP])
        window = Window(self.desktop, app.pid)
        # Reading the files whole took from half a minute to minutes; a normal start takes a
        # few seconds.
        window.wait_exists(timeout=20)
        wait_for("the page to show the window", window.mapped,
                 timeout=max(0.0, 20 - (time.monotonic() - started)))
        print(f"shown after {time.monotonic() - started:.1f} s", flush=True)
        state = os.path.join(work, "data", "app_state.json")
        wait_for("the refused state file in the log",
                 lambda: f"Ignoring {state}: it is larger than" in self.desktop.log_text())
        self.assertFalse(os.path.exists(staged))
        self.assertFalse(os.path.exists(staged_output))
        self.assertTrue(os.path.exists(kept))
        # The chosen folders are swept beside the start, not before the window.
        left = [os.path.basename(held.name), os.path.basename(finished)]
        wait_for("the sweep of the chosen folder", lambda: sorted(os.listdir(chosen)) == left)
        self.assertEqual(sorted(os.listdir(chosen)), left)


class UnansweringFolderStartTest(DesktopTest):
    """A start beside recorded output folders that do not answer: one on a FUSE file system
    whose server stopped answering, and a link on a local disk into a folder there that answers
    only after a long while, as a link an earlier version recorded may lead. The start follows
    no link into the mount."""

    # Well beyond the bounds of the window and of the sweep of the local folder below, and the
    # driver's bound on the start of its session.
    SLOW_SECONDS = 90

    def mount_waiting_fuse(self):
        """Mounts the FUSE file system whose requests wait; answers its mount point, the list
        of what it was asked, which grows as it tells, and its release, which may be called
        more than once."""
        if not WAITING_FUSE:
            self.skipTest("ZC_E2E_WAITING_FUSE is not set: the build found no libfuse3")
        point = os.path.join(self.desktop.root, "remote")
        server = FuseServer([WAITING_FUSE, point, str(self.SLOW_SECONDS)], point)

        def release():
            # Its requests answer once its input ends; then it unmounts.
            server.stdin.close()
            server.end()
        self.addCleanup(release)
        return point, server.told, release

    def test_the_window_and_the_end_wait_on_no_unanswering_folder(self):
        point, told, release = self.mount_waiting_fuse()
        work = self.desktop.work_dir
        os.makedirs(os.path.join(work, "data"))
        local = os.path.join(self.desktop.root, "Videos")
        os.makedirs(local)
        staged = os.path.join(local, ".clip_1.mp4.0123456789abcdef.part.mp4")
        with open(staged, "wb") as out:
            out.write(b"\0" * 4096)
        linked = os.path.join(self.desktop.root, "Linked")
        os.symlink(os.path.join(point, "slow"), linked)
        # The most recent first, as the sweep goes: the local folder comes last.
        with open(os.path.join(work, "data", "output_folders.json"), "w") as out:
            json.dump([os.path.join(point, "stuck"), linked, local], out)

        started = time.monotonic()

        def left():
            return max(0.0, 40 - (time.monotonic() - started))
        driver = Driver(self.desktop)
        self.addCleanup(driver.quit)
        # A program that waits on the mount ends only once the mount has answered.
        self.addCleanup(release)
        app = driver.app_pid()
        window = Window(self.desktop, app)
        window.wait_exists(timeout=left())
        wait_for("the page to show the window", window.mapped, timeout=left())
        print(f"shown after {time.monotonic() - started:.1f} s", flush=True)
        # The local folder is swept; the folder on the mount and the link into it are not looked
        # at and stay on the record, for the renders into them to sweep.
        wait_for("the sweep of the local folder", lambda: not os.path.exists(staged),
                 timeout=left(), detail=lambda: told)

        def recorded():
            with open(os.path.join(work, "data", "output_folders.json")) as record:
                return json.load(record)
        wait_for("the local folder off the record",
                 lambda: recorded() == [os.path.join(point, "stuck"), linked], timeout=left(),
                 detail=recorded)
        # The window works: the page's own look at a folder answers.
        self.assertEqual(driver.invoke("shell:fs.read_dir", {"path": local}), ["ok", []])
        os.kill(app, signal.SIGTERM)
        # A program that looked at the mount would wait for its answer at its end.
        wait_for("the program to end", lambda: not alive(app), timeout=20)
        self.assertNotIn("asked stuck", told)
        self.assertNotIn("asked slow", told)
