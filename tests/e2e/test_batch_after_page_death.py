"""The page goes while a batch renders, its web process killed or the page reloaded in it: the
page that comes back carries the batch on to its end, each job once, with no more renders at
once than asked for. WebDriver's session ends with a killed web process, so what follows is read
from the files, the processes and the log."""

import os
import signal
import subprocess
import threading

from harness import alive, wait_for
from test_main_road import CLICK, MainRoadCase, digest, probe_ok
from test_window_web_process import LOADED_AGAIN, kill_web_process

OUTPUTS = 6
PARALLEL = 2
ENDED = 'Batch ended: {"succeeded":6,"failed":0,"stopped":false}'


class RenderCount:
    """The most renders of the program seen at once (its ffmpeg processes that write into
    `output`; a page that starts detects the encoders with others), looked at until stopped."""

    def __init__(self, app, output):
        self.app = app
        self.output = os.fsencode(output + "/")
        self.most = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch)
        self.thread.start()

    def renders(self, pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                return self.output in f.read()
        except OSError:
            return False

    def now(self):
        out = subprocess.run(["pgrep", "-P", str(self.app), "-x", "ffmpeg"],
                             capture_output=True, text=True).stdout
        return len([pid for pid in out.split() if self.renders(pid)])

    def watch(self):
        while not self.done.wait(0.05):
            self.most = max(self.most, self.now())

    def stop(self):
        self.done.set()
        self.thread.join()


class BatchAfterPageDeathTest(MainRoadCase):
    def names(self):
        return sorted(os.listdir(self.output))

    def carried_after(self, leave):
        """Starts a batch, lets `leave` take the page away once it renders, and checks the
        batch's end."""
        self.import_clips(["long.mp4"], 6, "640x360")
        self.js(CLICK, "[data-select-all]", 0)
        self.set_output(OUTPUTS, PARALLEL)
        app = self.driver.app_pid()
        # The session may go with the web process: the program is ended as the system ends it.
        self.addCleanup(lambda: wait_for("the program to end", lambda: not alive(app), timeout=60))
        self.addCleanup(os.kill, app, signal.SIGTERM)
        renders = RenderCount(app, self.output)
        self.addCleanup(renders.stop)
        self.js(CLICK, "[data-start]", 0)
        wait_for("the first renders", lambda: renders.now() == PARALLEL, timeout=120)
        leave(app)
        wait_for("the batch's end", lambda: ENDED in self.desktop.log_text(), timeout=180,
                 detail=lambda: (self.names(), [line for line in self.desktop.log_text().splitlines()
                                                if "[frontend" in line][-20:]))
        wait_for("every render to end", lambda: renders.now() == 0)
        renders.stop()
        self.assertEqual(self.names(), [f"long_{i}.mp4" for i in range(1, OUTPUTS + 1)])
        self.assertEqual(self.desktop.log_text().count(ENDED), 1)
        self.assertLessEqual(renders.most, PARALLEL)
        paths = [os.path.join(self.output, name) for name in self.names()]
        self.assertTrue(all(probe_ok(path) for path in paths))
        self.assertEqual(len({digest(path) for path in paths}), OUTPUTS)
        self.assertTrue(alive(app))

    def test_a_batch_goes_on_after_its_page_was_killed(self):
        def kill(app):
            kill_web_process(self.desktop, app)
            wait_for("the page again", lambda: LOADED_AGAIN in self.desktop.log_text())
        self.carried_after(kill)

    def test_a_batch_runs_once_after_its_page_reloaded_itself(self):
        def reload(app):
            self.js("window.replaced = true; setTimeout(() => location.reload(), 0);")
            wait_for("the page again", lambda: self.js(
                "return !window.replaced && !!document.querySelector('[data-add-videos]')"))
        self.carried_after(reload)
