"""A helper-program check started from the version label while a batch runs: the install it
would make waits, the user is told, and the batch ends as the success it is."""

import os

from harness import wait_for
from test_main_road import CLICK, MainRoadCase, probe_ok


class CheckDuringBatchTest(MainRoadCase):
    def error_box(self):
        """The native error box of the program, once it shows."""
        found = self.desktop.run(["xdotool", "search", "--all", "--onlyvisible", "--pid",
                                  str(self.driver.app_pid()), "--name", "^Error$"]).split()
        return found[-1] if found else None

    def test_a_check_during_a_batch_installs_nothing_and_the_batch_succeeds(self):
        self.import_clips(["long.mp4"], 20, "640x360")
        self.js(CLICK, "[data-select]", 0)
        self.set_output(3, 1)
        self.js(CLICK, "[data-start]", 0)
        wait_for("ffmpeg to run", lambda: len(self.ffmpeg_children()) > 0, timeout=60)
        # A listed version that differs from the remembered one makes the check install.
        self.js("localStorage.setItem('ffmpeg', 'an older version');")
        self.js(CLICK, "[data-version]", 0)

        box = wait_for("the error box", self.error_box, timeout=60)
        self.assertEqual(self.count("[data-stop]"), 1, "the batch has ended before the check")
        self.assertEqual(self.js("return localStorage.getItem('ffmpeg');"), "an older version")
        self.desktop.run(["xdotool", "windowactivate", "--sync", box, "key", "Return"])

        wait_for("the success notice",
                 lambda: self.notice("success", "Successfully processed 3 videos"), timeout=240)
        self.assertFalse(self.notice("info", "Stopped."))
        outputs = sorted(os.listdir(self.output))
        self.assertEqual(outputs, ["long_1.mp4", "long_2.mp4", "long_3.mp4"])
        self.assertTrue(all(probe_ok(os.path.join(self.output, name)) for name in outputs))
