"""N one-second clips dropped at once on the empty source list of the real window, from the drop
to the success notice, against the same N inspections by ffprobe run by hand one after another,
for N = 50, 200 and 400, each N in a fresh program.

    ZC_E2E_APP=../build/tests/e2e/zephyr-cast-e2e ZC_E2E_REAL_APP=../build/zephyr-cast \
    ZC_E2E_STANDIN=../build/tools/service_standin/zc-service-standin \
        python3 -m unittest -v import_bench
(from bench/). Each N prints both times and their ratio (goal: at most 1.3), the mean time
between two rows for the first and the last 50 rows, the web process's growth in memory (RSS)
from before the drop to after the import with its thumbnails on screen loaded, the rows that
hold a video source and how long after the notice their thumbnails were shown. The growth per
row beyond the rows on screen is the slope of the growth between the smallest and the largest N
(goal: at most 1 MiB a row)."""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from harness import wait_for  # noqa: E402
from shell_startup import load, rss_pss_mib, web_process  # noqa: E402
from test_main_road import MainRoadCase, make_clip  # noqa: E402

CLIP_SIZE = "320x180"
COUNTS = (50, 200, 400)
RATIO_GOAL, MIB_PER_ROW_GOAL = 1.3, 1.0
PROBE_ARGS = ["-v", "quiet", "-print_format", "json", "-show_format", "-show_streams"]

# Times (page clock, ms) at which rows join the list.
WATCH_ROWS = """
window.__rowTimes = [];
new MutationObserver((records) => {
  for (const record of records)
    for (const node of record.addedNodes)
      if (node.nodeType === 1 && node.matches('[data-video-row]')) window.__rowTimes.push(performance.now());
}).observe(document.querySelector('[data-drop-area]'), {childList: true, subtree: true});
"""
THUMBNAILS = """
const videos = [...document.querySelectorAll('[data-video-row] video')].filter(v => v.getAttribute('src'));
return [videos.length, videos.every(v => v.readyState >= 1)];
"""
results = {}


def mean_gap(times):
    return (times[-1] - times[0]) / (len(times) - 1)


class ImportBench(MainRoadCase):
    def installed_ffprobe(self):
        for folder, _, files in os.walk(self.desktop.work_dir):
            if "ffprobe" in files:
                return os.path.join(folder, "ffprobe")
        return "ffprobe"

    def probes_by_hand(self, paths):
        ffprobe = self.installed_ffprobe()
        started = time.monotonic()
        for path in paths:
            subprocess.run([ffprobe, *PROBE_ARGS, path], check=True, capture_output=True)
        return time.monotonic() - started

    def web_rss(self):
        return rss_pss_mib(web_process(self.driver.app_pid()))[0]

    def import_at_once(self, n):
        clip = os.path.join(self.clips, "clip.mp4")
        make_clip(clip, 1, CLIP_SIZE)
        paths = [os.path.join(self.clips, f"clip_{i:04}.mp4") for i in range(n)]
        for path in paths:
            shutil.copyfile(clip, path)
        self.js(WATCH_ROWS)
        before = self.web_rss()
        started = time.monotonic()
        self.drop(paths)
        wait_for("the import notice", lambda: self.notice("success", f"Successfully imported {n} videos"),
                 timeout=1800, interval=0.05)
        elapsed = time.monotonic() - started
        self.assertEqual(self.count("[data-video-row][data-corrupted='false']"), n)
        sources, _ = wait_for("the thumbnails on screen", lambda: (lambda s: s[1] and s)(self.js(THUMBNAILS)),
                              timeout=300)
        shown = time.monotonic() - started - elapsed
        grown = self.web_rss() - before
        times = self.js("return window.__rowTimes;")
        stored = [os.path.join(self.desktop.work_dir, "SrcVideos", os.path.basename(p)) for p in paths]
        hand = self.probes_by_hand(stored)
        return elapsed, hand, grown, sources, times, shown

    def measure(self, n):
        app, hand, grown, sources, times, shown = self.import_at_once(n)
        results[n] = grown
        print(f"\nN={n}: import {app:.2f} s from the drop to the notice; the same probes by hand "
              f"{hand:.2f} s; ratio {app / hand:.3f} (goal at most {RATIO_GOAL}); between rows "
              f"{mean_gap(times[:50]):.0f} ms (first 50), {mean_gap(times[-50:]):.0f} ms (last 50); "
              f"web process grew {grown:.0f} MiB ({grown / n:.2f} MiB a row); {sources} rows hold "
              f"a video source, shown {shown:.2f} s after the notice; load average {load():.1f}",
              flush=True)
        if len(results) == len(COUNTS):
            low, high = COUNTS[0], COUNTS[-1]
            slope = (results[high] - results[low]) / (high - low)
            print(f"growth per row beyond the rows on screen ({low} to {high} rows): {slope:.3f} MiB "
                  f"(goal at most {MIB_PER_ROW_GOAL})", flush=True)


# One fresh program for each N, smallest first.
for _n in COUNTS:
    setattr(ImportBench, f"test_import_{_n:04}", lambda self, n=_n: self.measure(n))
