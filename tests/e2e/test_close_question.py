"""The close question of the real page, asked by the title bar's close button and answered
from the keyboard; and the question when the page is gone or hangs."""

import time

from harness import REAL_APP, Window, alive, wait_for
from test_main_road import CLICK, MainRoadCase
from test_title_bar import ENGLISH, RealPageCase
from test_window_web_process import LOADED_AGAIN, kill_web_process

ENDING = "Ending: stopping the running work"
ANSWERED = "The close request was answered already"


class CloseQuestionTest(RealPageCase):
    def test_no_keeps_the_window_and_yes_exits_with_0(self):
        app = self.desktop.spawn([REAL_APP])
        window = Window(self.desktop, app.pid)
        wait_for("the page to show the window", window.mapped, timeout=60)
        wait_for("the maximised state", window.maximized)

        self.ask_to_close(window, app.pid)
        self.xdotool("key", "alt+n")
        wait_for("the question to close", lambda: self.desktop.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(app.pid)]).split() ==
            [window.id()])
        self.assertTrue(alive(app.pid))
        self.assertTrue(window.mapped())

        self.ask_to_close(window, app.pid)
        self.xdotool("key", "alt+y")
        wait_for("the question to close", lambda: self.desktop.run(
            ["xdotool", "search", "--onlyvisible", "--name", f"^{ENGLISH['confirm']}$"]) == "")
        self.assertEqual(app.wait(timeout=60), 0)

    def test_a_hung_page_is_asked_by_the_program_and_yes_ends_it(self):
        self.start_window()
        app = self.driver.app_pid()
        self.driver.execute("setTimeout(() => { for (;;) {} }, 1000); return true;")
        wait_for("the page to hang", lambda: not self.driver.answers_within(5))
        # The system's close request, which the hung page never hears.
        self.desktop.run(["xdotool", "windowactivate", "--sync", self.window.id(), "key",
                          "alt+F4"], check=True)
        self.exit_question(app, timeout=60)
        self.xdotool("key", "alt+y")
        wait_for("the program to end", lambda: not alive(app), timeout=15)
        self.assertIn(ENDING, self.desktop.log_text())

    def test_a_page_busy_past_the_question_asks_no_second_one(self):
        self.start_window()
        app = self.driver.app_pid()
        busy_until = self.driver.execute(
            "const until = Date.now() + 40000;"
            "setTimeout(() => { while (Date.now() < until) {} }, 500); return until;")
        wait_for("the page to be busy", lambda: not self.driver.answers_within(3))
        self.desktop.run(["xdotool", "windowactivate", "--sync", self.window.id(), "key",
                          "alt+F4"], check=True)
        self.exit_question(app, timeout=60)
        self.xdotool("key", "alt+n")
        answered_at = time.time() * 1000
        self.assertLess(answered_at, busy_until, "the page woke before the answer")
        questions = ["xdotool", "search", "--all", "--onlyvisible", "--pid", str(app), "--name",
                     f"^{ENGLISH['confirm']}$"]
        shown = lambda: self.desktop.run(questions).split()
        wait_for("the question to close", lambda: not shown())
        # The page wakes and takes the request it heard while busy: the program drops it, or
        # asks again.
        wait_for("the page's answer", lambda: ANSWERED in self.desktop.log_text() or
                 shown(), timeout=120)
        self.assertEqual(shown(), [])
        self.assertTrue(alive(app))
        self.assertTrue(self.window.mapped())

    def test_a_question_asked_while_one_is_open_raises_it_and_hears_its_answer(self):
        self.start_window()
        app = self.driver.app_pid()
        ask = ("window.answers = window.answers || [];"
               "window.__ZC_SHELL__.invoke('shell:process.ask_exit',"
               " { title: arguments[0], message: 'Exit?' }).then(a => window.answers.push(a));")
        self.driver.execute(ask, ENGLISH["confirm"])
        self.exit_question(app)
        self.driver.execute(ask, ENGLISH["confirm"])
        # Answered after the second question has been taken.
        self.assertEqual(tuple(self.driver.invoke("shell:app.version"))[0], "ok")
        self.xdotool("key", "alt+n")
        wait_for("both answers", lambda: self.driver.execute("return window.answers") ==
                 [False, False])
        # Shown or not: a second box would be left behind.
        wait_for("every question to go", lambda: self.desktop.run(
            ["xdotool", "search", "--all", "--pid", str(app), "--name",
             f"^{ENGLISH['confirm']}$"]).split() == [])
        self.assertTrue(alive(app))


class ExitAnswerTest(MainRoadCase, RealPageCase):
    def test_yes_after_the_web_process_died_stops_the_renders_and_ends_the_program(self):
        self.import_clips(["long.mp4"], 40, "640x360")
        self.js(CLICK, "[data-select-all]", 0)
        self.set_output(2, 1)
        self.js(CLICK, "[data-start]", 0)
        renders = wait_for("ffmpeg rendering", self.ffmpeg_children, timeout=240)
        app = self.driver.app_pid()
        self.ask_to_close(Window(self.desktop, app), app)
        kill_web_process(self.desktop, app)
        wait_for("the page again", lambda: LOADED_AGAIN in self.desktop.log_text())
        self.exit_question(app)
        self.xdotool("key", "alt+y")
        wait_for("the program to end", lambda: not alive(app), timeout=15)
        self.assertEqual([pid for pid in renders if alive(int(pid))], [])
        self.assertIn(ENDING, self.desktop.log_text())
