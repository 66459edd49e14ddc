"""Stop, or leave the program, in the middle of a batch in the real window: what is left in
OutputVideos is only complete, readable files; the outputs of the stopped jobs are gone."""

import datetime
import json
import os
import signal
import subprocess
import time

from harness import DesktopTest, Driver, alive, page_exit, start_held_copy, wait_for
from test_main_road import CLICK, MainRoadCase, probe_ok
from test_title_bar import RealPageCase

CLIP_SECONDS = 12


def duration(path):
    done = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                           "json", path], capture_output=True, text=True)
    return float(json.loads(done.stdout)["format"]["duration"])


class StopOutputsTest(MainRoadCase, RealPageCase):
    def outputs(self):
        return [os.path.join(self.output, name) for name in sorted(os.listdir(self.output))]

    def placed(self):
        """The outputs in their own names."""
        return [path for path in self.outputs() if not os.path.basename(path).startswith(".")]

    def staged(self):
        """The hidden files beside the outputs: what jobs write before their output is placed."""
        return [path for path in self.outputs() if os.path.basename(path).startswith(".")]

    def staged_bytes(self):
        """What the staged outputs hold so far; one may take its output's place meanwhile."""
        total = 0
        for path in self.staged():
            try:
                total += os.path.getsize(path)
            except FileNotFoundError:
                pass
        return total

    def check_complete(self, paths):
        for path in paths:
            with self.subTest(path=os.path.basename(path)):
                self.assertGreater(os.path.getsize(path), 0)
                self.assertTrue(probe_ok(path))
                self.assertAlmostEqual(duration(path), CLIP_SECONDS, delta=0.5)

    def test_stop_during_a_batch_leaves_only_complete_files(self):
        self.import_clips(["long.mp4"], CLIP_SECONDS, "640x360")
        self.js(CLICK, "[data-select-all]", 0)
        self.set_output(4, 2)
        self.js(CLICK, "[data-start]", 0)
        # Stop once an output is in place while other jobs still render. A staged file can read
        # as whole while its ffmpeg still runs, and the stop then removes it.
        wait_for("a placed output while others render",
                 lambda: any(probe_ok(p) for p in self.placed()) and self.ffmpeg_children(),
                 timeout=240)
        self.js(CLICK, "[data-stop]", 0)
        wait_for("the stopped notice", lambda: self.notice("info", "Stopped."), timeout=60)
        wait_for("every ffmpeg to end", lambda: not self.ffmpeg_children())
        # A stopped job answers first and removes its staged output after.
        wait_for("the staged outputs to go", lambda: not self.staged())
        left = self.outputs()
        self.assertTrue(1 <= len(left) < 4, left)
        self.check_complete(left)

    def test_a_termination_signal_stops_the_batch_and_leaves_only_complete_files(self):
        self.import_clips(["long.mp4"], CLIP_SECONDS, "640x360")
        self.js(CLICK, "[data-select-all]", 0)
        self.set_output(4, 2)
        self.js(CLICK, "[data-start]", 0)
        renders = wait_for("ffmpeg rendering", self.ffmpeg_children, timeout=240)
        app = self.driver.app_pid()
        os.kill(app, signal.SIGTERM)
        wait_for("the program to end", lambda: not alive(app), timeout=60)
        wait_for("every ffmpeg to end", lambda: not any(alive(int(pid)) for pid in renders),
                 detail=lambda: [pid for pid in renders if alive(int(pid))])
        left = self.outputs()
        self.assertLess(len(left), 4, left)
        self.assertEqual([name for name in os.listdir(self.output) if name.startswith(".")], [])
        self.check_complete(left)

    def leave_during_a_batch(self, leave, end_within=60):
        """Starts a batch of four renders, four at a time, and leaves the program by `leave`
        while they write their staged outputs: the program ends within `end_within` seconds,
        and every ffmpeg with it, leaving only complete files and no staged one."""
        self.import_clips(["long.mp4"], CLIP_SECONDS, "640x360")
        self.js(CLICK, "[data-select-all]", 0)
        self.set_output(4, 4)
        self.js(CLICK, "[data-start]", 0)
        renders = wait_for("renders writing their staged outputs", lambda: self.ffmpeg_children()
                           if self.staged_bytes() > 0 else None, timeout=240)
        app = self.driver.app_pid()
        leave()
        wait_for("the program to end", lambda: not alive(app), timeout=end_within)
        wait_for("every ffmpeg to end", lambda: not any(alive(int(pid)) for pid in renders),
                 detail=lambda: [pid for pid in renders if alive(int(pid))])
        self.assertEqual(self.staged(), [])
        left = self.outputs()
        self.assertLess(len(left), 4, left)
        self.check_complete(left)

    def signals_close_together(self, first, second, apart):
        """Leaves the program during a batch by two end signals `apart` seconds apart: the
        second does not cut the first one's wind-down short."""
        def send():
            app = self.driver.app_pid()
            os.kill(app, first)
            time.sleep(apart)
            os.kill(app, second)
        # The wind-down's bound is 10 s; the margin is for a loaded machine.
        self.leave_during_a_batch(send, end_within=40)

    def test_sighup_then_sigterm_1_ms_apart_during_a_batch_waits_for_its_jobs(self):
        self.signals_close_together(signal.SIGHUP, signal.SIGTERM, 0.001)

    def test_sigint_twice_5_ms_apart_during_a_batch_waits_for_its_jobs(self):
        self.signals_close_together(signal.SIGINT, signal.SIGINT, 0.005)

    def test_the_page_exit_during_a_batch_waits_for_its_jobs(self):
        self.leave_during_a_batch(lambda: page_exit(self.driver))

    def test_closing_during_a_batch_waits_for_its_jobs(self):
        def close_and_confirm():
            self.js(CLICK, "[data-window=close]", 0)
            self.exit_question(self.driver.app_pid())
            self.xdotool("key", "alt+y")
        self.leave_during_a_batch(close_and_confirm)

    def test_losing_the_display_during_a_batch_stops_its_jobs(self):
        self.leave_during_a_batch(self.desktop.xvfb.kill)
        log = self.desktop.log_text()
        self.assertIn("The connection to the display was lost", log)
        self.assertIn("Ending: stopping the running work", log)


STOPPING = "Ending: stopping the running work"
LATER_SIGNAL = "A signal while the program ends"
BOUND_REACHED = "Ending with work still winding down"


def seconds_between(log, first, then):
    """The seconds from the first log line holding `first` to the first one holding `then`, by
    the lines' time stamps ("[MM-DD HH:MM:SS.ffffff] ...")."""
    def logged_at(text):
        line = next(line for line in log.splitlines() if text in line)
        return datetime.datetime.strptime("2000-" + line[1:line.index("]")],
                                          "%Y-%m-%d %H:%M:%S.%f")
    return (logged_at(then) - logged_at(first)).total_seconds()


class SecondSignalTest(DesktopTest):
    """A termination signal while the program already ends is logged and changes nothing: the
    work still winds down, and the bound of the wind-down, counted from the first end, ends the
    program."""

    def signal_while_ending(self, end, ending, later_after=0.0):
        """Ends the program by `end` while a copy cannot wind down, waits for the log to tell
        `ending`, then `later_after` seconds on sends SIGTERM."""
        driver = Driver(self.desktop)
        self.addCleanup(driver.quit)
        wait_for("the page", lambda: driver.execute("return !!window.pageReady"))
        # A page copy whose source the test holds with a lease: the work winds down until the
        # lease is let go, which the test does not do.
        start_held_copy(self, driver, os.urandom(1 << 16))
        app = driver.app_pid()
        end(driver, app)
        wait_for("the end to start", lambda: ending in self.desktop.log_text())
        time.sleep(later_after)
        os.kill(app, signal.SIGTERM)
        wait_for("the later signal to be logged",
                 lambda: LATER_SIGNAL in self.desktop.log_text())
        self.assertTrue(alive(app), "the later signal cut the wind-down short")
        # The wind-down's bound is 10 s; the margin is for a loaded machine.
        wait_for("the program to end", lambda: not alive(app), timeout=40)
        log = self.desktop.log_text()
        self.assertIn(BOUND_REACHED, log)
        self.assertLess(log.index(LATER_SIGNAL), log.index(BOUND_REACHED))
        # 10 s from the first end; a later signal that began the bound anew would end the
        # program 10 s after itself.
        self.assertLess(seconds_between(log, STOPPING, BOUND_REACHED), 13.5)

    def test_a_second_signal_does_not_cut_the_wind_down_short(self):
        self.signal_while_ending(lambda driver, app: os.kill(app, signal.SIGTERM),
                                 "Ending on a signal")

    def test_a_signal_after_the_page_exit_does_not_cut_the_wind_down_short(self):
        self.signal_while_ending(lambda driver, app: page_exit(driver), STOPPING)

    def test_a_signal_late_in_the_wind_down_does_not_prolong_it(self):
        self.signal_while_ending(lambda driver, app: os.kill(app, signal.SIGTERM),
                                 "Ending on a signal", later_after=7)
