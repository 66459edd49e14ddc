"""The real page's imports: a video chosen in its file dialog, and videos dropped on it."""

import os

import test_file_dialog
import test_file_drop
from harness import wait_for
from test_main_road import CLICK, NOTICES, MainRoadCase, make_clip

# Two names that are not UTF-8: stray bytes, and a Latin-1 name from an old disk.
ODD_NAMES = [b"bad\xff\xfename.mp4", "caf\u00e9.mp4".encode("latin-1")]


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


class OddNamesTest(test_file_drop.DragSource, MainRoadCase):
    """Files whose paths are not UTF-8, dropped among others: each file is imported or refused
    on its own, and no file is copied without its row. (The file dialog's answer for such files
    is tested in test_file_dialog; the page takes both alike.)"""

    def test_a_drop_imports_the_plain_file_and_names_the_refused_ones(self):
        folder = os.fsencode(self.clips)
        paths = [os.path.join(folder, name) for name in [b"plain.mp4", *ODD_NAMES]]
        for path in paths:
            make_clip(path, 1)
        self.begin_drag(paths)
        self.xdotool("mousemove", 800, 500)
        wait_for("the drop overlay", lambda: self.count("[data-drop-overlay]") == 1)
        self.xdotool("mouseup", 1)
        refused = ", ".join(os.path.join(self.clips, name) for name in
                            ["bad\ufffd\ufffdname.mp4", "caf\ufffd.mp4"])
        notice = ("Successfully imported 1 videos. "
                  f"Not imported because the path is not valid UTF-8: {refused}")
        wait_for("the notice", lambda: self.notice("warning", notice), timeout=60,
                 detail=lambda: self.js(NOTICES))
        self.assertEqual(self.js("return [...document.querySelectorAll('[data-video-row]')]"
                                 ".map(r => [r.querySelector('[data-name]').innerText.trim(),"
                                 " r.dataset.corrupted])"), [["plain.mp4", "false"]])
        self.assertEqual(os.listdir(os.path.join(os.fsencode(self.desktop.work_dir),
                                                 b"SrcVideos")), [b"plain.mp4"])
