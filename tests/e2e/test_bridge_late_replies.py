"""Calls answered late, with the machine busy beside the program: rounds of downloads that a
loopback server refuses only after a delay, with nothing else crossing the bridge while they
wait. The web view lets its script context for messages go 10 s after the last message or
reply, so the longer phase answers every round after that context has gone."""

import http.server
import os
import threading
import time

from harness import DesktopTest, Driver, alive, keep_cores_busy, wait_for

# (delay of each answer in seconds, rounds, calls in each round)
PHASES = [(2, 4, 5), (11, 8, 10)]

ROUND = ("const done = arguments[arguments.length - 1];"
         "Promise.all(arguments[0].map(([url, path]) =>"
         "  window.__ZC_SHELL__.invoke('download_file', {url, path})"
         "    .then(v => ['ok', v], e => ['error', e])))"
         ".then(done);")


class LateMissingServer(http.server.ThreadingHTTPServer):
    """Answers every GET with 404, after the number of milliseconds that its path starts with."""

    daemon_threads = True

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                time.sleep(int(self.path.split("/")[1]) / 1000)
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self, delay, name):
        # Long, so that every answer is a text of many pages.
        return (f"http://127.0.0.1:{self.server_address[1]}/{int(delay * 1000)}/{name}/"
                + "x" * 30_000)


class LateRepliesTest(DesktopTest):
    def test_late_answers_reach_the_page_and_the_program_lives(self):
        server = LateMissingServer()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        driver = Driver(self.desktop)
        self.addCleanup(driver.quit)
        wait_for("the page", lambda: driver.execute("return !!window.pageReady"))
        driver._request("POST", f"/session/{driver.session}/timeouts", {"script": 300_000})
        app = driver.app_pid()
        keep_cores_busy(self)
        answered = 0
        for delay, rounds, count in PHASES:
            for number in range(rounds):
                calls = [(server.url(delay, f"r{number}c{n}"),
                          os.path.join(self.desktop.root, f"late{n}.bin"))
                         for n in range(count)]
                try:
                    answers = driver.execute_async(ROUND, calls)
                except (AssertionError, OSError) as e:
                    if not alive(app):
                        self.fail(f"the program died after {answered} late replies "
                                  f"(round {number} of {delay} s)")
                    raise e
                self.assertEqual(answers, [["error", f"Server returned 404 Not Found for {url}"]
                                           for url, _ in calls])
                answered += len(answers)
        self.assertTrue(alive(app))
        self.assertEqual(driver.invoke("shell:app.version"), ["ok", "1.7.2"])
        self.assertEqual([name for name in os.listdir(self.desktop.root)
                          if name.startswith("late")], [])
