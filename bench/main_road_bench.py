"""A batch of default jobs on a 1080p clip in the real window, from Start to the last file,
against the same jobs' ffmpeg argument lists run by hand, as many at a time as the batch runs.

    ZC_E2E_APP=../build/tests/e2e/zephyr-cast-e2e ZC_E2E_REAL_APP=../build/zephyr-cast \
    ZC_E2E_STANDIN=../build/tools/service_standin/zc-service-standin \
        python3 -m unittest -v main_road_bench
(from bench/). ZC_BENCH_ROUNDS (default 2) batches are run, each followed by its own argument
lists by hand; each round prints both times, their ratio (goal: at most 1.05), the CPU that the
program and its web process used meanwhile, and the load average."""

import concurrent.futures
import json
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from harness import wait_for  # noqa: E402
from shell_startup import cpu_seconds, descendants, load  # noqa: E402
from test_main_road import CLICK, MainRoadCase  # noqa: E402

CLIP_SECONDS = 5
CLIP_SIZE, CLIP_RATE = "1920x1080", 60
OUTPUTS, AT_A_TIME = 4, 2
ROUNDS = int(os.environ.get("ZC_BENCH_ROUNDS", "2"))
GOAL = 1.05


class MainRoadBench(MainRoadCase):
    def shell_pids(self):
        """The program and its WebKit processes, without the ffmpeg runs."""
        app = self.driver.app_pid()
        ffmpeg = set(self.ffmpeg_children())
        return [app] + [p for p in descendants(app) if str(p) not in ffmpeg]

    def batch(self):
        """Starts the batch and waits until it is over: answers the seconds from Start, the CPU
        seconds of the program and its web process meanwhile, and the argument lists that the
        batch ran."""
        logged = len(re.findall(r"FFmpeg arguments: ", self.desktop.log_text()))
        pids = self.shell_pids()
        cpu = sum(cpu_seconds(p) for p in pids)
        started = time.monotonic()
        self.js(CLICK, "[data-start]", 0)
        wait_for("the batch to run", lambda: self.count("[data-stop]") == 1, timeout=60,
                 interval=0.05)
        wait_for("the batch to end", lambda: self.count("[data-start]") == 1, timeout=900,
                 interval=0.05)
        elapsed = time.monotonic() - started
        cpu = sum(cpu_seconds(p) for p in pids) - cpu
        wait_for("the success notice",
                 lambda: self.notice("success", f"Successfully processed {OUTPUTS} videos"))
        lists = re.findall(r"FFmpeg arguments: (\[.*\])", self.desktop.log_text())[logged:]
        return elapsed, cpu, [json.loads(text) for text in lists]

    def by_hand(self, lists, folder):
        """Runs the argument lists in order, as many at a time as the batch: answers the
        seconds."""
        os.makedirs(folder)
        for args in lists:
            args[-1] = os.path.join(folder, os.path.basename(args[-1]))
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(AT_A_TIME) as pool:
            runs = pool.map(lambda args: subprocess.run(["ffmpeg", *args], capture_output=True),
                            lists)
            self.assertEqual([run.returncode for run in runs], [0] * len(lists))
        return time.monotonic() - started

    def test_batch_against_the_same_jobs_by_hand(self):
        self.import_clips([f"clip_{CLIP_SIZE}.mp4"], CLIP_SECONDS, CLIP_SIZE, rate=CLIP_RATE)
        self.js(CLICK, "[data-select]", 0)
        self.set_output(OUTPUTS, AT_A_TIME)
        ratios = []
        for round_ in range(ROUNDS):
            app, cpu, lists = self.batch()
            self.assertEqual(len(lists), OUTPUTS)
            hand = self.by_hand(lists, os.path.join(self.desktop.root, f"by-hand-{round_}"))
            ratios.append(app / hand)
            print(f"\nround {round_ + 1}: {OUTPUTS} default jobs on a {CLIP_SIZE} {CLIP_RATE} fps "
                  f"clip of {CLIP_SECONDS} s, {AT_A_TIME} at a time: {app:.2f} s from Start to the "
                  f"last file; the same argument lists by hand: {hand:.2f} s; ratio "
                  f"{ratios[-1]:.3f} (goal at most {GOAL}); program and web process used "
                  f"{cpu / app:.3f} CPU-s per second; load average {load():.1f}", flush=True)
        print(f"median ratio {statistics.median(ratios):.3f}")
