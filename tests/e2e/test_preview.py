"""The preview player in the real window: many previews in a row over MP4, WebM and MKV sources
each play, a source the web view cannot play is said so, and the program with its web
processes is gone soon after closing."""

import contextlib
import os
import shutil
import subprocess

from harness import alive, wait_for
from test_main_road import CLICK, NOTICES, MainRoadCase, make_clip

PREVIEWS = 30
# Every third preview is rendered with Try Effect, the others come from the source list.
RENDER_EVERY = 3

# The player's source, its position and whether it plays.
PLAYER = """
const v = document.querySelector('[data-player]');
return v ? {src: v.currentSrc || v.getAttribute('src') || '', time: v.currentTime,
            paused: v.paused, ended: v.ended, state: v.readyState, network: v.networkState,
            error: v.error && v.error.code,
            buffered: [...Array(v.buffered.length).keys()].map(
                i => [v.buffered.start(i), v.buffered.end(i)])} : null;
"""
# Clicks a row's preview button and, `delay` ms after the player has taken the preview's new
# address, the play button; keeps what that button offered then and when it was pressed.
PRESS_AFTER_PREVIEW = """
const [row, delay] = arguments;
const player = document.querySelector('[data-player]');
const before = player.getAttribute('src');
window.__press = null;
const observer = new MutationObserver(() => {
  const src = player.getAttribute('src') || '';
  if (src === before || !src.includes('_t=')) return;
  observer.disconnect();
  setTimeout(() => {
    const button = document.querySelector('[data-play]');
    const offered = button.querySelector('svg').classList.contains('fa-pause') ? 'pause' : 'play';
    button.click();
    window.__press = {offered, at: performance.now()};
  }, delay);
});
observer.observe(player, {attributes: true, attributeFilter: ['src']});
document.querySelectorAll('[data-preview]')[row].click();
"""
# What the press offered, once 3 s have passed since it and the player could play.
PRESS_SETTLED = """
const press = window.__press;
const v = document.querySelector('[data-player]');
return press && performance.now() - press.at >= 3000 && v.readyState >= 3 ? press.offered : null;
"""
# Leaves only the given row selected, so that Try Effect renders it.
SELECT_ONLY = """
for (const b of document.querySelectorAll('[data-select][aria-pressed="true"]')) b.click();
"""


def make_webm(path, seconds):
    subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds),
         "-c:v", "libvpx", "-deadline", "realtime", "-b:v", "300k", "-c:a", "libopus",
         "-shortest", path],
        check=True)


def make_subtitled_mkv(path, seconds, subtitles):
    with open(subtitles, "w") as f:
        f.write(f"1\n00:00:00,000 --> 00:00:0{seconds},000\nHello\n")
    subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-i", subtitles,
         "-t", str(seconds), "-map", "0:v", "-map", "1:a", "-map", "2:s", "-c:v", "libx264",
         "-pix_fmt", "yuv420p", "-c:a", "aac", "-c:s", "srt", "-shortest", path],
        check=True)


def comm(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read()


def descendants(pid):
    """The process ids below `pid`, children first."""
    found, queue = [], [pid]
    while queue:
        out = subprocess.run(["pgrep", "-P", str(queue.pop())], capture_output=True,
                             text=True).stdout.split()
        found += [int(p) for p in out]
        queue += out
    return found


class PreviewCase(MainRoadCase):
    """The preview player of the real window and the rows it plays."""

    def player(self):
        return self.js(PLAYER)

    def row_names(self):
        return self.js("return [...document.querySelectorAll('[data-name]')].map(n => n.innerText.trim());")

    def wait_playing(self, name, previous_src):
        """The player plays a new address of `name` past half a second."""
        def past_half_second():
            p = self.player()
            return (p and p["src"] != previous_src and name in p["src"] and p["time"] > 0.5
                    and p["error"] is None)
        wait_for(f"{name} to play past 0.5 s", past_half_second, timeout=120,
                 detail=lambda: (self.player(), self.js(NOTICES)))
        return self.player()["src"]


class PreviewTest(PreviewCase):
    def test_previews_in_a_row_play_and_the_program_ends_soon_after_closing(self):
        self.import_clips(["one.mp4", "three.mkv"], 3)
        make_webm(os.path.join(self.clips, "two.webm"), 3)
        self.drop([os.path.join(self.clips, "two.webm")])
        wait_for("the three rows", lambda: self.count(
            "[data-video-row][data-corrupted='false']") == 3 and self.count("[data-start]") == 1,
            timeout=60)
        names = self.row_names()
        src = ""
        for k in range(PREVIEWS):
            if k % RENDER_EVERY == RENDER_EVERY - 1:
                row = (k // RENDER_EVERY) % len(names)
                self.js(SELECT_ONLY)
                self.js(CLICK, "[data-select]", row)
                wait_for("Try Effect", lambda: self.js(
                    "return !document.querySelector('[data-try-effect]').disabled"))
                self.js(CLICK, "[data-try-effect]", 0)
                src = self.wait_playing("%2Fpreview_" + names[row], src)
            else:
                # Every row in turn.
                row = (k - k // RENDER_EVERY) % len(names)
                self.js(CLICK, "[data-preview]", row)
                src = self.wait_playing("%2F" + names[row], src)

        app = self.driver.app_pid()
        processes = [app] + descendants(app)
        self.assertTrue(any(comm(p).startswith("WebKitWebProces") for p in processes if alive(p)),
                        processes)
        # The program ends before it answers.
        with contextlib.suppress(AssertionError):
            self.driver.invoke("shell:process.exit", {"code": 0})
        wait_for("the program and its web processes to end",
                 lambda: not any(alive(p) for p in processes), timeout=5,
                 detail=lambda: [p for p in processes if alive(p)])

    def test_a_play_or_pause_pressed_while_a_preview_loads_holds(self):
        self.import_clips(["one.mp4", "two.mp4"], 10)
        # Both selected, so that a preview leaves the selection as it is.
        self.js(CLICK, "[data-select]", 0)
        self.js(CLICK, "[data-select]", 1)
        wait_for("both rows selected",
                 lambda: self.count('[data-select][aria-pressed="true"]') == 2)
        self.js(CLICK, "[data-preview]", 0)
        self.wait_playing("%2Fone.mp4", "")
        offered = []
        for k, delay in enumerate([30, 70, 110, 150] * 2):
            # Playing before the preview is asked for, or paused; each delay has both.
            playing = (k + k // 4) % 2 == 0
            if self.player()["paused"] == playing:
                self.js(CLICK, "[data-play]", 0)
                wait_for("the player to follow the button",
                         lambda: self.player()["paused"] != playing, detail=self.player)
            self.js(PRESS_AFTER_PREVIEW, (k + 1) % 2, delay)
            offer = wait_for(f"3 s after the press at {delay} ms", lambda: self.js(PRESS_SETTLED),
                             timeout=60, detail=self.player)
            offered.append(offer)
            player = self.player()
            self.assertEqual(player["paused"], offer == "pause", (delay, offer, player))
            self.assertEqual(self.js("return document.querySelector('[data-play] svg').classList"
                                     ".contains('fa-pause')"), offer == "play", (delay, offer))
        # A pause pressed while the preview loads, which its start must not override.
        self.assertIn("pause", offered)
        print("offered at", [30, 70, 110, 150] * 2, offered)

    def test_a_source_the_player_cannot_play_is_said_so_and_try_effect_still_works(self):
        self.import_clips(["one.mp4"], 3)
        # Several such sources at once: each player the web view refuses them with stalls the page.
        subtitled = [os.path.join(self.clips, f"subtitled_{i}.mkv") for i in range(4)]
        make_subtitled_mkv(subtitled[0], 3, os.path.join(self.clips, "subtitles.srt"))
        for path in subtitled[1:]:
            shutil.copyfile(subtitled[0], path)
        self.drop(subtitled)
        wait_for("the five rows", lambda: self.count(
            "[data-video-row][data-corrupted='false']") == 5 and self.count("[data-start]") == 1,
            timeout=60)
        names = self.row_names()
        one, subtitled = names.index("one.mp4"), names.index("subtitled_0.mkv")
        self.js(CLICK, "[data-preview]", one)
        self.wait_playing("%2Fone.mp4", "")
        self.js(SELECT_ONLY)
        self.js(CLICK, "[data-preview]", subtitled)
        wait_for("the notice", lambda: self.notice("error", "This video cannot be played here"),
                 timeout=60, detail=lambda: (self.player(), self.js(NOTICES)))
        # No source, and nothing loaded or loading.
        wait_for("the emptied player", lambda: self.js(
            "const v = document.querySelector('[data-player]');"
            "return !v.hasAttribute('src') && v.networkState === HTMLMediaElement.NETWORK_EMPTY;"),
            detail=self.player)
        self.assertEqual(self.js("return document.querySelector('[data-time]').innerText"),
                         "00:00 / 00:00")
        self.js(CLICK, "[data-try-effect]", 0)
        self.wait_playing("%2Fpreview_subtitled_0.mkv", "")
