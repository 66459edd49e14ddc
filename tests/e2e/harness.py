"""Runs the real program under its own Xvfb display with private XDG folders, and drives it
through WebKitWebDriver. Nothing here uses a fixed port or display number."""

import fcntl
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

APP = os.environ.get("ZC_E2E_APP", "")
HIDDEN_APP = os.environ.get("ZC_E2E_HIDDEN_APP", "")
APP_ID = "com.quandrell.zephyr-cast"
REAL_APP = os.environ.get("ZC_E2E_REAL_APP", "")
STANDIN = os.environ.get("ZC_E2E_STANDIN", "")


# The real page's start-up check is over and its progress dialog closed.
START_UP_CHECKED = ("const d = document.querySelector('[data-download-dialog]');"
                    "return sessionStorage.getItem('hasCheckedUpdate') === 'true' && !!d && !d.open;")


def wait_for(what, check, timeout=30.0, interval=0.1, detail=None):
    """Polls `check` until it answers something true; fails the test after `timeout`, with
    what `detail` answers then, when given."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            extra = f": {detail()}" if detail else ""
            raise AssertionError(f"timed out waiting for {what}{extra}")
        time.sleep(interval)


def alive(pid):
    """Whether a process runs: whether a thread of it is more than a zombie waiting for its
    parent. A process whose main thread has ended runs on while another thread waits in the
    kernel."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return False
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X"):
                    return True
        except OSError:
            pass  # the thread has ended meanwhile
    return False


def end_process(process, timeout=10):
    """Ends a child process: a SIGTERM, then SIGKILL when it has not ended within `timeout`."""
    process.terminate()
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Desktop:
    """An Xvfb display (with a small window manager when asked) and private XDG folders."""

    def __init__(self, window_manager=True):
        self.root = tempfile.mkdtemp(prefix="zc-e2e-")
        self.env = dict(os.environ)
        for name in ("data", "config", "cache", "runtime"):
            os.makedirs(os.path.join(self.root, name), mode=0o700)
        self.env.update(
            XDG_DATA_HOME=os.path.join(self.root, "data"),
            XDG_CONFIG_HOME=os.path.join(self.root, "config"),
            XDG_CACHE_HOME=os.path.join(self.root, "cache"),
            XDG_RUNTIME_DIR=os.path.join(self.root, "runtime"),
            HOME=self.root,
            NO_AT_BRIDGE="1",
        )
        self.env.pop("ZEPHYRCAST_AUTOMATION", None)
        self.processes = []
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24", "-nolisten",
             "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as displayfd:
            number = displayfd.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number
        if window_manager:
            try:
                self.start_window_manager()
            except BaseException:
                self.close()
                raise

    def start_window_manager(self, attempts=3):
        """Starts openbox; it has been seen to end at once now and then on a loaded machine,
        so a few attempts are made."""
        errors = os.path.join(self.root, "openbox.log")
        for attempt in range(attempts):
            with open(errors, "w") as log:
                wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                      stdout=subprocess.DEVNULL, stderr=log)
            self.processes.append(wm)

            def ready():
                if wm.poll() is not None:
                    return "ended"
                return "window id" in self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"])
            if wait_for("the window manager", ready) is True:
                return
        with open(errors) as log:
            raise AssertionError(f"openbox ended with {wm.returncode}: {log.read()}")

    @property
    def work_dir(self):
        return os.path.join(self.env["XDG_DATA_HOME"], APP_ID)

    def spawn(self, args, extra_env=None, **kwargs):
        env = dict(self.env, **(extra_env or {}))
        process = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, **kwargs)
        self.processes.append(process)
        return process

    def run(self, args, check=False, timeout=30):
        done = subprocess.run(args, env=self.env, capture_output=True, text=True,
                              timeout=timeout)
        if check and done.returncode != 0:
            raise AssertionError(f"{args} failed: {done.stderr}")
        return done.stdout

    def log_text(self):
        logs = os.path.join(self.work_dir, "logs")
        if not os.path.isdir(logs):
            return ""
        text = ""
        for name in sorted(os.listdir(logs)):
            with open(os.path.join(logs, name), encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                end_process(process)
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def start_service(self, *args):
        """Starts the web-service stand-in and points programs started later at it; answers
        its ready line (url, ca_file, ...)."""
        service_dir = os.path.join(self.root, "service")
        os.makedirs(service_dir)
        service = subprocess.Popen([STANDIN, "--dir", service_dir, *args], env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.processes.append(service)
        with service.stdout:
            ready = json.loads(service.stdout.readline())
        self.env.update(SERVER_URL=ready["url"], ZEPHYRCAST_EXTRA_CA_FILE=ready["ca_file"])
        return ready


class Window:
    """The application's top-level X window, found by its title and process."""

    def __init__(self, desktop, pid):
        self.desktop = desktop
        self.pid = pid
        self.found = None

    def search(self):
        """The window once a search has found it; a search finds none when there is no such
        window yet or when a window that vanished during it made xdotool give up (tooltips come
        and go under the pointer). The program keeps its window for its whole life."""
        if self.found is None:
            out = self.desktop.run(["xdotool", "search", "--all", "--pid", str(self.pid),
                                    "--name", "^Zephyr Cast$"])
            ids = out.split()
            self.found = ids[-1] if ids else None
        return self.found

    def id(self):
        return self.wait_exists(timeout=10)

    def wait_exists(self, timeout=30):
        return wait_for("the window", self.search, timeout)

    def mapped(self):
        wid = self.search()
        return wid is not None and "IsViewable" in self.desktop.run(["xwininfo", "-id", wid])

    def net_state(self):
        return self.desktop.run(["xprop", "-id", self.id(), "_NET_WM_STATE"])

    def maximized(self):
        state = self.net_state()
        return "MAXIMIZED_VERT" in state and "MAXIMIZED_HORZ" in state

    def minimized(self):
        return "_NET_WM_STATE_HIDDEN" in self.net_state()

    def fullscreen(self):
        return "_NET_WM_STATE_FULLSCREEN" in self.net_state()

    def size(self):
        out = self.desktop.run(["xdotool", "getwindowgeometry", self.id()])
        for line in out.splitlines():
            if "Geometry:" in line:
                w, h = line.split("Geometry:")[1].strip().split("x")
                return int(w), int(h)
        raise AssertionError(out)

    def undecorated(self):
        hints = self.desktop.run(["xprop", "-id", self.id(), "_MOTIF_WM_HINTS"])
        if "=" not in hints:
            return False
        # flags, functions, decorations, ...: with the decorations flag (2) set, 0 means none
        flags, _, decorations = (int(v, 0) for v in hints.split("=")[1].split(",")[:3])
        return bool(flags & 2) and decorations == 0

    def position(self):
        """The window's top left corner on the screen."""
        out = self.desktop.run(["xdotool", "getwindowgeometry", "--shell", self.id()])
        values = dict(line.split("=") for line in out.split())
        return int(values["X"]), int(values["Y"])


def page_exit(driver):
    """Ends the program as the page does; the program may end before its answer arrives."""
    try:
        driver.invoke("shell:process.exit", {"code": 0})
    except Exception:
        pass


def start_held_copy(test, driver, content):
    """Starts the page's copy of a file whose source the test holds with a write lease: the
    copy's open of it waits until the lease is let go (the kernel tells the holder with
    SIGIO as soon as that open waits). Answers the source's folder, the target and the
    lease's descriptor, once the copy waits."""
    scratch = os.path.join(test.desktop.root, "held")
    os.makedirs(scratch)
    source = os.path.join(scratch, "held.bin")
    with open(source, "wb") as f:
        f.write(content)
    target = os.path.join(test.desktop.work_dir, "tmp", "held copy.bin")
    opened = threading.Event()
    previous = signal.signal(signal.SIGIO, lambda *_: opened.set())
    test.addCleanup(signal.signal, signal.SIGIO, previous)
    lease = os.open(source, os.O_RDONLY)
    test.addCleanup(os.close, lease)
    fcntl.fcntl(lease, fcntl.F_SETLEASE, fcntl.F_WRLCK)
    driver.execute(
        "window.copyAnswer = null;"
        "window.__ZC_SHELL__.invoke('shell:fs.copy_file', {from: arguments[0], to: arguments[1]})"
        ".then(v => { window.copyAnswer = ['ok', v]; }, e => { window.copyAnswer = ['error', e]; });"
        "return null", source, target)
    wait_for("the copy to open its source", opened.is_set)
    return scratch, target, lease


class Driver:
    """A WebDriver session on the program with automation switched on."""

    def __init__(self, desktop, app=APP):
        self.desktop = desktop
        self.port = free_port()
        self.process = desktop.spawn(["WebKitWebDriver", f"--port={self.port}"],
                                     extra_env={"ZEPHYRCAST_AUTOMATION": "1"})
        self.base = f"http://127.0.0.1:{self.port}"
        wait_for("the driver", self._listening)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": app, "args": []}}}}
        answer = self._request("POST", "/session", caps, timeout=60)
        self.session = answer["sessionId"]

    def _listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def _request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(request, timeout=timeout) as reply:
                return json.loads(reply.read() or b"null")["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"WebDriver {method} {path}: {e.read().decode()}") from None

    def execute(self, script, *args):
        return self._request("POST", f"/session/{self.session}/execute/sync",
                             {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """Runs a script that answers by calling its last argument."""
        return self._request("POST", f"/session/{self.session}/execute/async",
                             {"script": script, "args": list(args)})

    def invoke(self, cmd, args=None):
        """Calls the page's invoke; answers ("ok", value) or ("error", text)."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__ZC_SHELL__.invoke(arguments[0], arguments[1])"
            ".then(v => done(['ok', v]), e => done(['error', e]));",
            cmd, args if args is not None else {})

    def answers_within(self, seconds):
        """Whether the page runs a script within `seconds`: a page whose script thread is held
        does not."""
        try:
            self._request("POST", f"/session/{self.session}/execute/sync",
                          {"script": "return true", "args": []}, timeout=seconds)
            return True
        except OSError:
            return False

    def url(self):
        return self._request("GET", f"/session/{self.session}/url")

    def navigate(self, url):
        """Asks the driver to load `url` in the main frame."""
        self._request("POST", f"/session/{self.session}/url", {"url": url})

    def app_pid(self):
        out = subprocess.run(["pgrep", "-P", str(self.process.pid)], capture_output=True,
                             text=True).stdout.split()
        return int(out[0]) if out else None

    def quit(self):
        """Ends the program through the page, then the session."""
        pid = self.app_pid()
        page_exit(self)
        if pid:
            wait_for("the program to end", lambda: not alive(pid), timeout=15)
        try:
            self._request("DELETE", f"/session/{self.session}", timeout=10)
        except Exception:
            pass
        self.process.terminate()
        self.process.wait(timeout=10)

    def click(self, selector):
        """Clicks the first element matching the CSS selector as a user would."""
        found = self._request("POST", f"/session/{self.session}/element",
                              {"using": "css selector", "value": selector})
        element = next(iter(found.values()))
        self._request("POST", f"/session/{self.session}/element/{element}/click", {})


def keep_cores_busy(test):
    """Two processes per core that only spin until the test ends, as renders keep the cores
    busy."""
    for _ in range(2 * len(os.sched_getaffinity(0))):
        spinner = subprocess.Popen([sys.executable, "-c", "while True: pass"])
        test.addCleanup(spinner.wait)
        test.addCleanup(spinner.kill)


class DesktopTest(unittest.TestCase):
    window_manager = True

    def setUp(self):
        if not APP:
            self.skipTest("ZC_E2E_APP is not set")
        self.desktop = Desktop(self.window_manager)
        self.addCleanup(self.desktop.close)


class RealAppTest(DesktopTest):
    """The program with the real page, against the service stand-in. The page's start-up check
    installs the stand-in's helper programs; `start_checked` waits until it has ended."""

    def setUp(self):
        if not REAL_APP or not STANDIN:
            self.skipTest("ZC_E2E_REAL_APP or ZC_E2E_STANDIN is not set")
        super().setUp()
        self.desktop.start_service(*self.service_args)

    service_args = ()

    def start_app(self):
        driver = Driver(self.desktop, app=REAL_APP)
        self.addCleanup(driver.quit)
        return driver

    def start_checked(self):
        driver = self.start_app()
        wait_for("the start-up check", lambda: driver.execute(START_UP_CHECKED), timeout=90)
        return driver
