"""Under a umask that takes the user's own bits, the program starts, ends and starts again, and
what it and WebKit keep for later runs stays the user's to write. As a normal user: root writes
any file."""

import os
import shutil
import signal
import stat
import subprocess

from harness import APP, APP_ID, DesktopTest, alive, wait_for

NORMAL_USER = 65534
UMASK = 0o277


def unwritable(top):
    """The entries below `top`, and `top` itself, that the owner may not write (folders: also
    read and enter); links are left out."""
    found = []
    for folder, folders, files in os.walk(top):
        for path in [folder] + [os.path.join(folder, name) for name in folders + files]:
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                continue
            needed = stat.S_IRWXU if stat.S_ISDIR(mode) else stat.S_IRUSR | stat.S_IWUSR
            if mode & needed != needed:
                found.append(f"{os.path.relpath(path, top)} {stat.filemode(mode)}")
    return found


class UmaskTest(DesktopTest):
    def setUp(self):
        super().setUp()
        self.switch = []
        if os.geteuid() == 0:
            if not shutil.which("setpriv"):
                self.skipTest("setpriv is needed to start the program as a normal user")
            self.switch = ["setpriv", f"--reuid={NORMAL_USER}", f"--regid={NORMAL_USER}",
                           "--clear-groups"]
            for name in ("", "data", "config", "cache", "runtime"):
                os.chown(os.path.join(self.desktop.root, name), NORMAL_USER, NORMAL_USER)
        self.errors = os.path.join(self.desktop.root, "stderr.log")

    def start(self, run):
        """Starts the program under the umask and waits until its page has started `run`
        times; fails with what the program told when it ends first."""
        with open(self.errors, "ab") as errors:
            app = subprocess.Popen(self.switch + [APP], env=self.desktop.env, umask=UMASK,
                                   stdout=subprocess.DEVNULL, stderr=errors)
        self.desktop.processes.append(app)

        def told():
            with open(self.errors, encoding="utf-8", errors="replace") as f:
                return f"ended with {app.poll()}: {f.read()}"
        wait_for(f"the page's run {run}",
                 lambda: f"e2e page ready, run {run}" in self.desktop.log_text()
                 or app.poll() is not None, detail=told)
        self.assertIsNone(app.poll(), told())
        return app

    def end(self, app):
        app.send_signal(signal.SIGTERM)
        wait_for("the program to end", lambda: not alive(app.pid))
        self.assertEqual(app.wait(timeout=10), 0)

    def test_the_program_starts_again_under_a_narrow_umask(self):
        runtime = os.path.join(self.desktop.env["XDG_RUNTIME_DIR"], APP_ID)
        webview = os.path.join(self.desktop.work_dir, "webview")
        self.end(self.start(1))
        app = self.start(2)
        self.assertTrue(os.path.isfile(os.path.join(runtime, "instance.lock")))
        # Folders that WebKit makes itself, the page's storage among them.
        self.assertTrue(os.path.isdir(os.path.join(webview, "data", "localstorage")))
        self.assertNotEqual(os.listdir(os.path.join(webview, "cache")), [])
        for top in (runtime, self.desktop.work_dir):
            with self.subTest(folder=os.path.relpath(top, self.desktop.root)):
                self.assertEqual(unwritable(top), [])
        self.end(app)
