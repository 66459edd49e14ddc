"""The page's web process is killed while a batch renders: the page that comes back carries the
batch on to its end, with no more renders at once than asked for. WebDriver's session ends
with the web process, so what follows the kill is read from the files, the processes and the
log."""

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
    """The most ffmpeg processes of the program seen at once, looked at until stopped."""

    def __init__(self, app):
        self.app = app
        self.most = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch)
        self.thread.start()

    def now(self):
        out = subprocess.run(["pgrep", "-P", str(self.app), "-x", "ffmpeg"],
                             capture_output=True, text=True).stdout
        return len(out.split())

    def watch(self):
        while not self.done.wait(0.05):
            self.most = max(self.most, self.now())

    def stop(self):
        self.done.set()
        self.thread.join()


class BatchAfterPageDeathTest(MainRoadCase):
    def names(self):
        return sorted(os.listdir(self.output))

    def test_a_batch_goes_on_after_its_page_was_killed(self):
        self.import_clips(["long.mp4"], 6, "640x360")
        self.js(CLICK, "[data-select-all]", 0)
        self.set_output(OUTPUTS, PARALLEL)
        app = self.driver.app_pid()
        # The session goes with the web process: the program is ended as the system ends it.
        self.addCleanup(lambda: wait_for("the program to end", lambda: not alive(app), timeout=60))
        self.addCleanup(os.kill, app, signal.SIGTERM)
        renders = RenderCount(app)
        self.addCleanup(renders.stop)
        self.js(CLICK, "[data-start]", 0)
        wait_for("the first renders", lambda: renders.now() == PARALLEL, timeout=120)
        kill_web_process(self.desktop, app)
        wait_for("the page again", lambda: LOADED_AGAIN in self.desktop.log_text())
        wait_for("the batch's end", lambda: ENDED in self.desktop.log_text(), timeout=180,
                 detail=lambda: (self.names(), [line for line in self.desktop.log_text().splitlines()
                                                if "[frontend" in line][-20:]))
        wait_for("every ffmpeg to end", lambda: renders.now() == 0)
        renders.stop()
        self.assertLessEqual(renders.most, PARALLEL)
        self.assertEqual(self.names(), [f"long_{i}.mp4" for i in range(1, OUTPUTS + 1)])
        paths = [os.path.join(self.output, name) for name in self.names()]
        self.assertTrue(all(probe_ok(path) for path in paths))
        self.assertEqual(len({digest(path) for path in paths}), OUTPUTS)
        self.assertTrue(alive(app))
