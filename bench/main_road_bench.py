"""Time from Start to the last file of a batch in the real window (four jobs, two at a time),
against the same jobs' ffmpeg argument lists run back to back by hand.

    ZC_E2E_APP=../build/tests/e2e/zephyr-cast-e2e ZC_E2E_REAL_APP=../build/zephyr-cast \
    ZC_E2E_STANDIN=../build/tools/service_standin/zc-service-standin \
        python3 -m unittest -v main_road_bench
(from bench/)."""

import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from test_main_road import MainRoadCase  # noqa: E402


class MainRoadBench(MainRoadCase):
    def test_batch_against_the_same_jobs_by_hand(self):
        _, elapsed = self.render_batch()
        lists = re.findall(r"FFmpeg arguments: (\[.*\])", self.desktop.log_text())
        self.assertEqual(len(lists), 4)
        by_hand = os.path.join(self.desktop.root, "by-hand")
        os.makedirs(by_hand)
        started = time.monotonic()
        for text in lists:
            args = json.loads(text)
            args[-1] = os.path.join(by_hand, os.path.basename(args[-1]))
            subprocess.run(["ffmpeg", *args], check=True, capture_output=True)
        hand = time.monotonic() - started
        print(f"\nfour jobs, two at a time: {elapsed:.2f} s from Start to the success notice; "
              f"the same argument lists back to back: {hand:.2f} s")

