"""Leaving the program while a download runs: every way out ends the program and leaves
nothing of the unfinished download beside its target."""

import http.server
import os
import signal
import threading

from harness import DesktopTest, Driver, alive, page_exit, wait_for

START_DOWNLOAD = ("window.__ZC_SHELL__.invoke('download_file', {url: arguments[0], path: "
                  "arguments[1]}).catch(() => {}); return true;")


class StallingServer(http.server.ThreadingHTTPServer):
    """Declares a large body, sends its first bytes, then stays silent until the client goes."""

    daemon_threads = True

    def __init__(self):
        closing = self.closing = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(1 << 20))
                self.end_headers()
                self.wfile.write(b"x" * 65536)
                self.wfile.flush()
                closing.wait()

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.closing.set()
        self.shutdown()
        self.server_close()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/package.zip"


class ExitTest(DesktopTest):
    def test_every_exit_during_a_download_removes_what_it_staged(self):
        server = StallingServer()
        self.addCleanup(server.close)
        exits = {
            "SIGTERM": lambda driver, app: os.kill(app, signal.SIGTERM),
            "the page's exit": lambda driver, app: page_exit(driver),
        }
        for number, (name, leave) in enumerate(exits.items()):
            with self.subTest(exit=name):
                folder = os.path.join(self.desktop.root, f"downloads{number}")
                os.makedirs(folder)
                driver = Driver(self.desktop)
                self.addCleanup(driver.quit)
                wait_for("the page", lambda: driver.execute("return !!window.__ZC_SHELL__"))
                app = driver.app_pid()
                driver.execute(START_DOWNLOAD, server.url, os.path.join(folder, "package.zip"))
                wait_for("the staged download", lambda: any(
                    os.path.getsize(os.path.join(folder, f)) > 0 for f in os.listdir(folder)))
                leave(driver, app)
                wait_for("the program to end", lambda: not alive(app), timeout=60)
                self.assertEqual(os.listdir(folder), [])
