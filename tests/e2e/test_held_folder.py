"""The page's file calls on a folder whose server stopped answering: they run off the window's
thread, hold no other call and answer, after the step bound, that the folder does not
answer."""

import os
import shutil
import signal
import time
import zipfile

from fuse_mounts import held_fuse
from harness import DesktopTest, Driver, alive, wait_for

# Starts a call without waiting for it; its answer is kept under its key.
START = ("const [key, cmd, args] = arguments;"
         "window.heldAnswers = window.heldAnswers || {};"
         "window.heldAnswers[key] = null;"
         "window.__ZC_SHELL__.invoke(cmd, args).then("
         " v => { window.heldAnswers[key] = ['ok', v]; },"
         " e => { window.heldAnswers[key] = ['error', e]; });"
         "return null;")
ANSWERS = "return window.heldAnswers || {};"

# The step bound of a call on a folder, and what a test waits beyond it.
STEP_BOUND_SECONDS = 30
SLACK_SECONDS = 30


def main_thread_ended(pid):
    """Whether the program's main thread has ended: the process's other threads may still
    wait in the kernel for the file system's answer, which no signal cuts short."""
    try:
        with open(f"/proc/{pid}/task/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def write_archive(path):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("bin/tool", "tool")


class FileCallsTest(DesktopTest):
    """The test build ends the program when a file call on a page-given path runs on the
    window's thread: each of these calls, which the window's thread hands on, answers as it
    always did and the program goes on."""

    def test_file_calls_answer_off_the_window_thread(self):
        driver = Driver(self.desktop)
        self.addCleanup(driver.quit)
        wait_for("the page", lambda: driver.execute("return !!window.pageReady"))
        app = driver.app_pid()
        work = self.desktop.work_dir
        local = os.path.join(self.desktop.root, "Videos")
        os.makedirs(local)
        clip = os.path.join(local, "clip.mp4")
        with open(clip, "wb") as f:
            f.write(b"clip")
        archive = os.path.join(self.desktop.root, "tools.zip")
        write_archive(archive)
        cases = [
            ("check_file_exists", {"path": clip}, ["ok", True]),
            ("check_file_exists", {"path": os.path.join(local, "none.mp4")}, ["ok", False]),
            ("read_directory", {"path": os.path.join(local, "none")},
             ["error", "Directory does not exist: " + os.path.join(local, "none")]),
            ("open_dir", {"path": clip}, ["ok", None]),
            ("unzip_file", {"zipPath": archive, "destDir": work}, ["ok", None]),
            ("grant_permission", {"path": "bin/tool"}, ["ok", None]),
            ("shell:fs.mkdir", {"path": os.path.join(local, "made")}, ["ok", None]),
            ("shell:fs.copy_file", {"from": clip, "to": os.path.join(local, "made", "copy.mp4")},
             ["ok", None]),
            ("shell:fs.exists", {"path": os.path.join(local, "made", "copy.mp4")}, ["ok", True]),
            ("read_directory", {"path": os.path.join(local, "made")},
             ["ok", [{"name": "copy.mp4", "path": os.path.join(local, "made", "copy.mp4"),
                      "is_dir": False}]]),
            ("shell:fs.read_dir", {"path": local},
             ["ok", [{"name": "clip.mp4", "isDirectory": False, "isFile": True,
                      "isSymlink": False, "size": 4,
                      "modified": os.stat(clip).st_mtime_ns // 1_000_000},
                     {"name": "made", "isDirectory": True, "isFile": False,
                      "isSymlink": False}]]),
            ("shell:fs.remove", {"path": os.path.join(local, "made", "copy.mp4")}, ["ok", None]),
        ]
        for cmd, args, answer in cases:
            with self.subTest(cmd=cmd, args=args):
                self.assertEqual(driver.invoke(cmd, args), answer)
                self.assertTrue(alive(app))
        self.assertEqual(os.stat(os.path.join(work, "bin", "tool")).st_mode & 0o777, 0o755)
        self.assertNotIn("ran on the window's thread", self.desktop.log_text())


class HeldFolderTest(DesktopTest):
    """Calls on a folder of a FUSE file system whose requests wait until the test lets them
    go, as those of a network folder whose server went away."""

    def setUp(self):
        super().setUp()
        backing = os.path.join(self.desktop.root, "nas")
        os.makedirs(os.path.join(backing, "stuck"))
        for name in ("a.mp4", "old"):
            with open(os.path.join(backing, "stuck", name), "wb") as f:
                f.write(b"data")
        self.folder = self.enterContext(held_fuse(backing))
        # A folder no call has looked at: no answer about it is cached.
        self.stuck = os.path.join(self.folder.path, "stuck")
        self.local = os.path.join(self.desktop.root, "Videos")
        os.makedirs(self.local)
        self.archive = os.path.join(self.desktop.root, "tools.zip")
        write_archive(self.archive)
        # The probe looks at its file once it finds ffprobe installed.
        helpers = os.path.join(self.desktop.work_dir, "ffmpeg", "bin")
        os.makedirs(helpers)
        os.symlink(shutil.which("ffprobe"), os.path.join(helpers, "ffprobe"))
        self.driver = Driver(self.desktop)
        self.addCleanup(self.driver.quit)
        # A program that waits on the mount ends only once the mount has answered.
        self.addCleanup(self.folder.release)
        wait_for("the page", lambda: self.driver.execute("return !!window.pageReady"))
        self.app = self.driver.app_pid()

    def start(self, key, cmd, args):
        self.driver.execute(START, key, cmd, args)

    def answers(self):
        return self.driver.execute(ANSWERS)

    def start_held_calls(self):
        """Starts a call of each kind on the folder that does not answer, six listings of it
        among them; answers their keys once the file system has been asked."""
        stuck = self.stuck
        calls = {
            "check_file_exists": ("check_file_exists", {"path": os.path.join(stuck, "out.mp4")}),
            "read_directory": ("read_directory", {"path": stuck}),
            "open_dir": ("open_dir", {"path": stuck}),
            "grant_permission": ("grant_permission", {"path": os.path.join(stuck, "tool")}),
            "unzip_file": ("unzip_file", {"zipPath": self.archive, "destDir": stuck}),
            "probe_video": ("probe_video", {"filePath": os.path.join(stuck, "a.mp4"),
                                            "fileName": "a.mp4"}),
            "fs.exists": ("shell:fs.exists", {"path": os.path.join(stuck, "a.mp4")}),
            "fs.copy_file": ("shell:fs.copy_file",
                             {"from": os.path.join(stuck, "a.mp4"),
                              "to": os.path.join(self.local, "a.mp4")}),
            "fs.mkdir": ("shell:fs.mkdir", {"path": os.path.join(stuck, "new")}),
            "fs.remove": ("shell:fs.remove", {"path": os.path.join(stuck, "old")}),
        }
        for n in range(6):
            calls[f"fs.read_dir {n}"] = ("shell:fs.read_dir", {"path": stuck})
        self.folder.hold()
        for key, (cmd, args) in calls.items():
            self.start(key, cmd, args)
        self.assertTrue(self.folder.wait_held(timeout=20), "no call reached the file system")
        return list(calls)

    def test_held_calls_hold_neither_the_window_nor_other_calls_nor_the_end(self):
        held = self.start_held_calls()
        local = self.local
        with open(os.path.join(local, "clip.mp4"), "wb") as f:
            f.write(b"clip")
        others = {
            "window.is_maximized": ("shell:window.is_maximized", {}, ["ok", True]),
            "app.version": ("shell:app.version", {}, ["ok", "1.7.2"]),
            "local fs.read_dir": ("shell:fs.read_dir", {"path": local},
                                  ["ok", [{"name": "clip.mp4", "isDirectory": False,
                                           "isFile": True, "isSymlink": False, "size": 4,
                                           "modified": os.stat(os.path.join(
                                               local, "clip.mp4")).st_mtime_ns // 1_000_000}]]),
            "local fs.exists": ("shell:fs.exists", {"path": os.path.join(local, "clip.mp4")},
                                ["ok", True]),
            "local fs.copy_file": ("shell:fs.copy_file",
                                   {"from": os.path.join(local, "clip.mp4"),
                                    "to": os.path.join(self.desktop.root, "copy.mp4")},
                                   ["ok", None]),
            "local check_file_exists": ("check_file_exists",
                                        {"path": os.path.join(local, "clip.mp4")}, ["ok", True]),
            "local read_directory": ("read_directory", {"path": local},
                                     ["ok", [{"name": "clip.mp4",
                                              "path": os.path.join(local, "clip.mp4"),
                                              "is_dir": False}]]),
        }
        for key, (cmd, args, _) in others.items():
            self.start(key, cmd, args)
        # They answer within a second on an idle machine; far below the step bound here, so
        # that no answer of a held call could let them go.
        started = time.monotonic()
        wait_for("the other calls", lambda: all(self.answers().get(key) for key in others),
                 timeout=10, detail=self.answers)
        print(f"answered after {time.monotonic() - started:.1f} s", flush=True)
        answers = self.answers()
        for key, (_, _, answer) in others.items():
            with self.subTest(call=key):
                self.assertEqual(answers[key], answer)
        self.assertEqual({key: answers[key] for key in held}, {key: None for key in held})

        # The end waits on no held call: past the wind-down's bound it ends all the same, while
        # the threads that the kernel holds go once the file system answers.
        os.kill(self.app, signal.SIGTERM)
        wait_for("the program to end", lambda: main_thread_ended(self.app), timeout=25)
        self.folder.release()
        wait_for("the held threads to end", lambda: not alive(self.app), timeout=20)

    def test_a_call_held_for_the_step_bound_answers_that_its_folder_does_not_answer(self):
        held = self.start_held_calls()
        started = time.monotonic()
        wait_for("the held calls' answers", lambda: all(self.answers().get(key) for key in held),
                 timeout=STEP_BOUND_SECONDS + SLACK_SECONDS, detail=self.answers)
        print(f"answered after {time.monotonic() - started:.1f} s", flush=True)
        answers = self.answers()
        refused = f"The folder {self.stuck} does not answer"
        expected = {key: ["error", refused] for key in held}
        # A probe tells of a file it could not read in its answer.
        expected["probe_video"] = ["ok", {
            "name": "a.mp4", "path": os.path.join(self.stuck, "a.mp4"), "corrupted": True,
            "error_message": refused}]
        self.assertEqual(answers, expected)
        self.assertTrue(alive(self.app))
