"""Many previews of short clips in a row on a busy core: each plays to its end. The web view's
player can pause itself for buffering near the start of a clip it holds whole and never resume;
the page must get every such player going again."""

import os
import sys

import test_preview
from harness import keep_cores_busy, wait_for
from test_main_road import CLICK
from test_preview import make_webm

PREVIEWS = 240
# Short WebM clips, which the player sticks on the most often.
SECONDS = [0.4, 0.6, 0.8]


class PreviewStallsTest(test_preview.PreviewCase):
    def setUp(self):
        # The whole desktop of this test on one core that two spinners keep busy: the program's
        # threads then interleave as on a machine loaded far past its cores.
        cores = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {max(cores)})
        self.addCleanup(os.sched_setaffinity, 0, cores)
        super().setUp()

    def test_previews_of_short_clips_each_play_to_their_end_on_a_busy_machine(self):
        clips = [os.path.join(self.clips, f"clip{n}.webm") for n in range(len(SECONDS))]
        for path, seconds in zip(clips, SECONDS):
            make_webm(path, seconds)
        self.drop(clips)
        wait_for("the rows", lambda: self.count("[data-video-row][data-corrupted='false']")
                 == len(clips) and self.count("[data-start]") == 1, timeout=60)
        names = self.row_names()
        keep_cores_busy(self)
        src = ""
        for k in range(PREVIEWS):
            row = k % len(names)
            self.js(CLICK, "[data-preview]", row)

            def ended():
                p = self.player()
                return (p and p["src"] != src and f"%2F{names[row]}" in p["src"] and p["ended"]
                        and p["error"] is None)
            # A stuck player never moves again by itself.
            wait_for(f"preview {k} ({names[row]}) to play to its end", ended, timeout=60,
                     detail=self.player)
            src = self.player()["src"]
        restarts = self.desktop.log_text().count("Restarting a stalled video")
        print(f"{PREVIEWS} previews, {restarts} stuck players restarted", file=sys.stderr)
