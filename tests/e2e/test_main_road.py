"""The application's main job in the real window: import clips, render a batch, stop a batch,
render a preview. The helper programs come from the service stand-in at the first start."""

import hashlib
import json
import os
import subprocess
import time

from harness import RealAppTest, wait_for

CLICK = "document.querySelectorAll(arguments[0])[arguments[1]].click();"
SET_VALUE = """
const box = document.querySelector(arguments[0]);
box.value = arguments[1];
box.dispatchEvent(new Event('input', {bubbles: true}));
box.dispatchEvent(new Event('change', {bubbles: true}));
"""
NOTICES = """
return [...document.querySelectorAll('[data-notice]')].map(n => [n.dataset.type, n.innerText.trim()]);
"""


def make_clip(path, seconds, size="320x240", rate=25):
    subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc=size={size}:rate={rate}",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", str(seconds),
         "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path],
        check=True)


def probe_ok(path):
    done = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", path],
                          capture_output=True, text=True)
    return done.returncode == 0 and any(
        s.get("codec_type") == "video" for s in json.loads(done.stdout).get("streams", []))


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class MainRoadCase(RealAppTest):
    """The program after its first start has installed the helper programs, and the steps of
    the main road."""

    def setUp(self):
        super().setUp()
        self.clips = os.path.join(self.desktop.root, "clips")
        os.makedirs(self.clips)
        self.driver = self.start_checked()
        wait_for("the page", lambda: self.driver.execute(
            "return !!document.querySelector('[data-add-videos]')"))
        self.output = os.path.join(self.desktop.work_dir, "OutputVideos")

    def js(self, script, *args):
        return self.driver.execute(script, *args)

    def count(self, selector):
        return self.js("return document.querySelectorAll(arguments[0]).length;", selector)

    def drop(self, paths):
        # The shell reports a file drop on the window as this event, on its own bus.
        self.assertEqual(self.driver.invoke("shell:event.emit", {
            "event": "zc://drag-drop", "payload": {"paths": paths}})[0], "ok")

    def import_clips(self, names, seconds, size="320x240", rows=None, rate=25):
        paths = []
        for name in names:
            path = os.path.join(self.clips, name)
            make_clip(path, seconds, size, rate)
            paths.append(path)
        self.drop(paths + [os.path.join(self.clips, "notes.txt")])
        wait_for("the imported rows", lambda: self.count("[data-video-row][data-corrupted='false']")
                 == (rows or len(names)) and self.count("[data-start]") == 1, timeout=60)

    def set_output(self, count, parallel):
        self.js(CLICK, "[data-tab='output']", 0)
        wait_for("the output panel", lambda: self.count("[data-output-panel]") == 1)
        self.js(SET_VALUE, "[data-output-count]", str(count))
        self.js(SET_VALUE, "[data-concurrency]", str(parallel))
        # "auto" waits for the first detection of the hardware encoders.
        self.wait_for_encoders()

    def wait_for_encoders(self):
        """The output panel's first detection of the hardware encoders has ended."""
        wait_for("the encoder detection", lambda: "Detecting" not in self.js(
            "return document.querySelector('[data-encoder-status]').innerText"), timeout=90)

    def notice(self, kind, text):
        return any(t == kind and text in shown for t, shown in self.js(NOTICES))

    def ffmpeg_children(self):
        out = subprocess.run(["pgrep", "-f", "-P", str(self.driver.app_pid()), "ffmpeg"],
                             capture_output=True, text=True).stdout
        return out.split()

    def render_batch(self):
        """Three clips imported, two selected, two outputs each, two at a time: answers the
        output files and the seconds from Start to the success notice."""
        self.import_clips(["one.mp4", "two clip.mp4", "three.mkv"], 2)
        self.assertEqual(sorted(os.listdir(os.path.join(self.desktop.work_dir, "SrcVideos"))),
                         ["one.mp4", "three.mkv", "two_clip.mp4"])
        wait_for("the thumbnails", lambda: self.js(
            "return [...document.querySelectorAll('[data-video-row] video')]"
            ".every(v => v.readyState >= 1 && v.duration > 1.9)"))
        self.js(CLICK, "[data-select]", 0)
        self.js(CLICK, "[data-select]", 1)
        self.set_output(2, 2)
        started = time.monotonic()
        self.js(CLICK, "[data-start]", 0)
        wait_for("the success notice",
                 lambda: self.notice("success", "Successfully processed 4 videos"), timeout=120)
        elapsed = time.monotonic() - started
        return [os.path.join(self.output, f) for f in sorted(os.listdir(self.output))], elapsed


class MainRoadTest(MainRoadCase):
    def test_batch_renders_unique_valid_files(self):
        paths, _ = self.render_batch()
        self.assertEqual(len(paths), 4, paths)
        self.assertTrue(all(p.endswith(".mp4") for p in paths), paths)
        self.assertTrue(all(probe_ok(p) for p in paths))
        self.assertEqual(len({digest(p) for p in paths}), 4)

    def test_stop_ends_every_ffmpeg_and_tells_so(self):
        self.import_clips(["long.mp4"], 30, "1280x720")
        self.js(CLICK, "[data-select-all]", 0)
        self.set_output(6, 2)
        self.js(CLICK, "[data-start]", 0)
        wait_for("ffmpeg to run", lambda: len(self.ffmpeg_children()) > 0, timeout=60)
        self.js(CLICK, "[data-stop]", 0)
        wait_for("the stopped notice", lambda: self.notice("info", "Stopped."), timeout=60)
        self.assertEqual(self.ffmpeg_children(), [])
        self.assertEqual(self.count("[data-start]"), 1)

    def test_try_effect_renders_and_plays_the_preview(self):
        self.import_clips(["clip.mov"], 3)
        self.js(CLICK, "[data-select]", 0)
        wait_for("the start button", lambda: self.js(
            "return !document.querySelector('[data-try-effect]').disabled"))
        self.js(CLICK, "[data-try-effect]", 0)
        wait_for("the preview ready notice", lambda: self.notice("success", "Preview ready"),
                 timeout=60)
        preview = os.path.join(self.desktop.work_dir, "preview_clip.mov")
        self.assertTrue(probe_ok(preview))
        self.assertIn("preview_clip.mov", self.js(
            "return document.querySelector('[data-current-name]').innerText"))
        wait_for("the preview to play", lambda: self.js(
            "const v = document.querySelector('[data-player]');"
            "return !v.paused && v.currentTime > 0.2 && v.src.includes('_t=');"), timeout=30)
