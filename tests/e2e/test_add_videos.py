"""The real page's add button: a video chosen in its file dialog is imported."""

import os

import test_file_dialog
from harness import wait_for
from test_main_road import CLICK, MainRoadCase, make_clip


class AddVideosTest(test_file_dialog.DialogKeys, MainRoadCase):
    """The real page's add button: a file chosen in its dialog becomes a row of the list."""

    def test_a_chosen_video_is_imported(self):
        clip = os.path.join(self.clips, "picked.mp4")
        make_clip(clip, 1)
        self.js(CLICK, "[data-add-videos]", 0)
        # The dialog opens on the recent files, where a typed path is not taken: go home first.
        self.answer_dialog("Open File", [("alt+Home",), ("ctrl+l",), clip, ("Return",)])
        wait_for("the imported row", lambda: self.count(
            "[data-video-row][data-corrupted='false']") == 1, timeout=60)
        self.assertEqual(os.listdir(os.path.join(self.desktop.work_dir, "SrcVideos")),
                         ["picked.mp4"])
