"""A start that cannot go on tells why in a dialog as well as on standard error, and ends once
the user has closed the dialog."""

import os
import subprocess

from harness import APP, APP_ID, DesktopTest, alive, wait_for

PRODUCT = "ZephyrCast"


class StartRefusalTest(DesktopTest):
    def refused(self, told, code):
        """Starts the program: a dialog comes up and the program waits for it; closed, the
        program ends with `code` and standard error holds `told`."""
        errors = os.path.join(self.desktop.root, "stderr.log")
        with open(errors, "wb") as out:
            app = subprocess.Popen([APP], env=self.desktop.env, stdout=subprocess.DEVNULL,
                                   stderr=out)
        self.desktop.processes.append(app)

        def stderr():
            with open(errors, encoding="utf-8", errors="replace") as f:
                return f.read()
        dialog = wait_for("the refusal dialog", lambda: self.desktop.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(app.pid), "--name",
             f"^{PRODUCT}$"]).split() or app.poll() is not None,
            detail=lambda: f"ended with {app.poll()}: {stderr()}")
        self.assertTrue(alive(app.pid), f"ended with {app.poll()}: {stderr()}")
        self.assertIn(told, stderr())
        self.desktop.run(["xdotool", "windowactivate", "--sync", dialog[-1], "key", "Escape"],
                         check=True)
        self.assertEqual(app.wait(timeout=30), code)

    def test_every_refused_start_shows_its_reason(self):
        guard = os.path.join(self.desktop.env["XDG_RUNTIME_DIR"], APP_ID)
        lock = os.path.join(guard, "instance.lock")
        output = os.path.join(self.desktop.work_dir, "OutputVideos")
        os.makedirs(guard, mode=0o700)
        os.makedirs(self.desktop.work_dir)
        # What makes the start fail, and what undoes it for the next row.
        rows = [
            ("a guard folder that is not private", lambda: os.chmod(guard, 0o755),
             lambda: os.chmod(guard, 0o700), f"{guard} is not a private folder of this user", 1),
            ("a lock file that cannot be opened", lambda: os.mkdir(lock), lambda: os.rmdir(lock),
             f"Failed to open {lock}", 1),
            ("a work folder that cannot be made", lambda: open(output, "w").close(),
             lambda: os.remove(output), f"Failed to create {output}", 101),
        ]
        for name, prepare, undo, told, code in rows:
            with self.subTest(name):
                prepare()
                try:
                    self.refused(told, code)
                finally:
                    undo()
