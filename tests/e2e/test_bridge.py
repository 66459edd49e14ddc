import fcntl
import http.server
import json
import os
import signal
import stat
import threading
import zipfile

from harness import DesktopTest, Driver, alive, page_exit, start_held_copy, wait_for


class FileServer(http.server.ThreadingHTTPServer):
    """Serves a few fixed bytes on loopback for downloads."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", "5")
                self.end_headers()
                self.wfile.write(b"bytes")

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/file.bin"


class BridgeTest(DesktopTest):
    def setUp(self):
        super().setUp()
        self.driver = Driver(self.desktop)
        self.addCleanup(self.driver.quit)
        wait_for("the page", lambda: self.driver.execute("return !!window.pageReady"))

    def test_program_commands(self):
        cases = [
            ("write_frontend_logs", {"records": [{"level": "warn", "message": "hello from e2e"}]},
             ("ok", None)),
            ("write_frontend_logs", {},
             ("error", "invalid args `records` for command `write_frontend_logs`: "
                       "command write_frontend_logs missing required key records")),
            ("no_such_command", {}, ("error", "Command no_such_command not found")),
            ("Write_Frontend_Logs", {}, ("error", "Command Write_Frontend_Logs not found")),
        ]
        for cmd, args, answer in cases:
            with self.subTest(cmd=cmd, args=args):
                self.assertEqual(tuple(self.driver.invoke(cmd, args)), answer)
        wait_for("the page's record in the log", lambda: "hello from e2e" in
                 self.desktop.log_text())
        self.assertIn("WARN [frontend:0] hello from e2e", self.desktop.log_text())

    def test_shell_services_and_grants(self):
        work = self.desktop.work_dir
        long_url = "https://zephyrcast.app/" + "a" * 100_000
        cases = [
            ("shell:app.version", {}, ("ok", "1.7.2")),
            ("shell:path.app_data_dir", {}, ("ok", work)),
            ("shell:window.is_maximized", {}, ("ok", True)),
            ("shell:window.set_size", {"width": 10, "height": 10},
             ("error", "shell:window.set_size not allowed")),
            ("shell:opener.execute", {"program": "sh"},
             ("error", "Command shell:opener.execute not found")),
            ("shell:tray.new", {}, ("error", "Command shell:tray.new not found")),
            ("shell:opener.open_url", {"url": "file:///etc/passwd"},
             ("error", "shell:opener.open_url not allowed for file:///etc/passwd")),
            ("shell:opener.open_url", {"url": long_url},
             ("error", f"shell:opener.open_url not allowed for {long_url}")),
            ("shell:fs.mkdir", {"path": "tmp/e2e/a", "recursive": True}, ("ok", None)),
            ("shell:fs.exists", {"path": os.path.join(work, "tmp/e2e/a")}, ("ok", True)),
            ("shell:fs.read_dir", {"path": "tmp/e2e"},
             ("ok", [{"name": "a", "isDirectory": True, "isFile": False, "isSymlink": False}])),
            ("shell:fs.remove", {"path": "tmp/e2e", "recursive": True}, ("ok", None)),
            ("shell:fs.exists", {"path": "tmp/e2e"}, ("ok", False)),
            ("shell:fs.exists", {},
             ("error", "invalid args `path` for command `shell:fs.exists`: "
                       "command shell:fs.exists missing required key path")),
        ]
        for cmd, args, answer in cases:
            with self.subTest(cmd=cmd, args=args):
                self.assertEqual(tuple(self.driver.invoke(cmd, args)), answer)

    def test_the_clipboard_takes_the_whole_text_or_refuses_it(self):
        write = "shell:clipboard.write_text"
        self.assertEqual(tuple(self.driver.invoke(write, {"text": "line one\nline two"})),
                         ("ok", None))
        self.assertEqual(tuple(self.driver.invoke("shell:clipboard.read_text", {})),
                         ("ok", "line one\nline two"))
        self.assertEqual(tuple(self.driver.invoke(write, {"text": "first\0second"})),
                         ("error", f"{write}: the text holds a NUL character"))
        self.assertEqual(tuple(self.driver.invoke("shell:clipboard.read_text", {})),
                         ("ok", "line one\nline two"))

    def test_calls_are_answered_while_a_copy_waits_for_its_source(self):
        content = os.urandom(1 << 16)
        scratch, target, lease = start_held_copy(self, self.driver, content)
        source = os.path.join(scratch, "held.bin")
        other = os.path.join(scratch, "other.bin")
        with open(other, "wb") as f:
            f.write(content)

        def entry(name):
            stat = os.stat(os.path.join(scratch, name))
            return {"name": name, "isDirectory": False, "isFile": True, "isSymlink": False,
                    "size": stat.st_size, "modified": stat.st_mtime_ns // 1_000_000}

        # Each call's answer, and the copy's answer as it stood when that answer came.
        ask = ("const done = arguments[arguments.length - 1];"
               "window.__ZC_SHELL__.invoke(arguments[0], arguments[1])"
               ".then(v => done([['ok', v], window.copyAnswer]),"
               " e => done([['error', e], window.copyAnswer]));")
        cases = [
            ("shell:app.version", {}, ["ok", "1.7.2"]),
            ("check_file_exists", {"path": source}, ["ok", True]),
            ("shell:fs.exists", {"path": source}, ["ok", True]),
            ("shell:fs.read_dir", {"path": scratch}, ["ok", [entry("held.bin"), entry("other.bin")]]),
            ("shell:fs.copy_file", {"from": other, "to": os.path.join(scratch, "other copy.bin")},
             ["ok", None]),
        ]
        for cmd, args, answer in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual(self.driver.execute_async(ask, cmd, args), [answer, None])
        fcntl.fcntl(lease, fcntl.F_SETLEASE, fcntl.F_UNLCK)
        self.assertEqual(wait_for("the copy's answer",
                                  lambda: self.driver.execute("return window.copyAnswer")),
                         ["ok", None])
        for path in (target, os.path.join(scratch, "other copy.bin")):
            with open(path, "rb") as f:
                self.assertEqual(f.read(), content)

    def test_the_ending_program_waits_for_a_copy_that_runs(self):
        """The page's exit while a copy runs: the program ends once the copy has placed its
        file whole, and no file service starts meanwhile."""
        content = os.urandom(1 << 16)
        _, target, lease = start_held_copy(self, self.driver, content)
        app = self.driver.app_pid()
        page_exit(self.driver)
        wait_for("the wind-down", lambda: "Ending: stopping the running work" in
                 self.desktop.log_text())
        self.assertEqual(self.driver.invoke("shell:fs.exists", {"path": target}),
                         ["error", "shell:fs.exists: the program is ending"])
        self.assertTrue(alive(app), "the program ended while its copy ran")
        fcntl.fcntl(lease, fcntl.F_SETLEASE, fcntl.F_UNLCK)
        wait_for("the program to end", lambda: not alive(app), timeout=60)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertEqual([name for name in os.listdir(os.path.dirname(target))
                          if name.startswith(".")], [])

    def test_events_reach_the_page_in_order(self):
        for n in range(5):
            self.assertEqual(self.driver.invoke("shell:event.emit",
                                                {"event": "PROCESS", "payload": {"n": n}})[0], "ok")
        received = wait_for("the events", lambda: [
            e for e in self.driver.execute("return window.received") if e["event"] == "PROCESS"
        ] if len([e for e in self.driver.execute("return window.received")
                  if e["event"] == "PROCESS"]) == 5 else None)
        self.assertEqual([e["payload"]["n"] for e in received], [0, 1, 2, 3, 4])

    def test_events_above_the_size_bound_are_refused(self):
        # The bound holds the event's name and its payload as JSON text, in bytes.
        bound = 8 << 20
        emit = ("const done = arguments[arguments.length - 1];"
                "window.__ZC_SHELL__.invoke('shell:event.emit',"
                " {event: 'BIG', payload: arguments[1].repeat(arguments[0])})"
                ".then(v => done(['ok', v]), e => done(['error', String(e)]));")
        too_large = ["error", "shell:event.emit: event larger than 8 MiB"]
        # (count, unit, answer): the name takes 3 bytes, the payload's quotes 2.
        cases = [
            (bound - 5, "x", ["ok", None]),
            (bound - 4, "x", too_large),
            ((bound - 5) // 3, "\u20ac", ["ok", None]),
            ((bound - 5) // 3 + 1, "\u20ac", too_large),
            (15 << 20, "x", too_large),
        ]
        for count, unit, answer in cases:
            with self.subTest(count=count, unit=unit):
                self.assertEqual(self.driver.execute_async(emit, count, unit), answer)
        # Events arrive in order: once the last has come, every accepted one is there whole.
        self.assertEqual(self.driver.invoke("shell:event.emit", {"event": "LAST", "payload": 1}),
                         ["ok", None])
        wait_for("the last event", lambda: self.driver.execute(
            "return window.received.some(e => e.event === 'LAST')"))
        self.assertEqual(self.driver.execute(
            "return window.received.filter(e => e.event === 'BIG')"
            ".map(e => [e.payload.length, e.payload[0]])"),
            [[bound - 5, "x"], [(bound - 5) // 3, "\u20ac"]])

    def test_a_key_of_an_event_payload_is_data(self):
        sent = '{"__proto__":{"polluted":true},"a":1}'
        self.assertEqual(self.driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__ZC_SHELL__.invoke('shell:event.emit',"
            " {event: 'PROTO', payload: JSON.parse(arguments[0])})"
            ".then(v => done(['ok', v]), e => done(['error', String(e)]));", sent), ["ok", None])
        arrived = wait_for("the event", lambda: self.driver.execute(
            "const e = window.received.find(e => e.event === 'PROTO');"
            "return e ? [JSON.stringify(e.payload),"
            " Object.getPrototypeOf(e.payload) === Object.prototype,"
            " e.payload.polluted === undefined] : null;"))
        self.assertEqual(arrived, [sent, True, True])

    def test_a_lone_surrogate_reads_as_the_replacement_character(self):
        call = ("const done = arguments[arguments.length - 1];"
                "window.__ZC_SHELL__.invoke(arguments[0], JSON.parse(arguments[1]))"
                ".then(v => done(['ok', v]), e => done(['error', String(e)]));")
        # JSON texts that the page reads into texts with an unpaired surrogate
        records = '{"records": [{"level": "warn", "message": "lone \\ud83d surrogate"}]}'
        self.assertEqual(self.driver.execute_async(call, "write_frontend_logs", records),
                         ["ok", None])
        wait_for("the record in the log", lambda: "lone \ufffd surrogate" in
                 self.desktop.log_text())
        event = '{"event": "LONE", "payload": "a\\udc00b"}'
        self.assertEqual(self.driver.execute_async(call, "shell:event.emit", event), ["ok", None])
        wait_for("the event", lambda: self.driver.execute(
            "const e = window.received.find(e => e.event === 'LONE');"
            "return e ? e.payload === 'a\\ufffdb' : null;"))

    def test_a_huge_path_is_refused_at_once_and_other_calls_are_answered(self):
        # Both calls start together; each answer is timed in the page from that moment.
        answers = self.driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const started = performance.now();"
            "const timed = (p) => p.then(v => ['ok', v], e => ['error', String(e)])"
            "  .then(a => [a, performance.now() - started]);"
            "const huge = 'a/'.repeat(arguments[0] / 2);"
            "Promise.all([timed(window.__ZC_SHELL__.invoke('shell:fs.exists', {path: huge})),"
            "             timed(window.__ZC_SHELL__.invoke('shell:app.version', {}))])"
            ".then(done);", 15 << 20)
        (refused, refused_ms), (version, version_ms) = answers
        print(f"huge path refused after {refused_ms:.0f} ms, "
              f"the other call answered after {version_ms:.0f} ms")
        self.assertEqual(refused, ["error", "invalid args `path` for command `shell:fs.exists`: "
                                            "a path longer than 4095 bytes"])
        self.assertEqual(version, ["ok", "1.7.2"])
        self.assertLess(version_ms, 20_000)

    def test_answers_and_events_keep_the_declared_key_order(self):
        folder = os.path.join(self.desktop.root, "listed")
        os.makedirs(os.path.join(folder, "sub"))
        keys = self.driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__ZC_SHELL__.invoke('read_directory', {path: arguments[0]})"
            ".then(v => done(Object.keys(v[0])), e => done(String(e)));", folder)
        self.assertEqual(keys, ["name", "path", "is_dir"])

        server = FileServer()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        target = os.path.join(self.desktop.root, "file.bin")
        self.assertEqual(tuple(self.driver.invoke("download_file",
                                                  {"url": server.url, "path": target})),
                         ("ok", None))
        finished = wait_for("the finished download", lambda: self.driver.execute(
            "const e = window.received.find(e => e.event === 'DOWNLOAD_FINISHED');"
            "return e ? Object.keys(e.payload) : null;"))
        self.assertEqual(finished, ["filesize", "transfered", "transfer_rate", "percentage"])

    def test_a_deeply_nested_message_is_refused_and_the_page_stays(self):
        too_deep = "Malformed command message: nesting deeper than 512 levels"
        emit = ("const done = arguments[arguments.length - 1];"
                "let payload = 0; for (let i = 0; i < arguments[0]; i++) payload = [payload];"
                "window.__ZC_SHELL__.invoke('shell:event.emit', {event: 'DEEP', payload})"
                ".then(v => done(['ok', v]), e => done(['error', String(e)]));")
        self.assertEqual(self.driver.execute_async(emit, 2000), ["error", too_deep])
        # The message itself and the arguments take two levels.
        self.assertEqual(self.driver.execute_async(emit, 509), ["ok", None])
        received = wait_for("the event at the bound", lambda: self.driver.execute(
            "const e = window.received.find(e => e.event === 'DEEP');"
            "if (!e) return null; let n = 0, p = e.payload;"
            "while (Array.isArray(p)) { p = p[0]; n++; } return n;"))
        self.assertEqual(received, 509)
        # Deeper than the page's own JSON writer goes: posted as text past the transport, and
        # refused unread.
        post = ("const done = arguments[arguments.length - 1]; const n = arguments[0];"
                "window.webkit.messageHandlers.zcBridge.postMessage("
                "'{\"cmd\":\"shell:event.emit\",\"args\":{\"event\":\"DEEP\",\"payload\":'"
                " + '['.repeat(n) + ']'.repeat(n) + '}}')"
                ".then(r => done(String(r)), e => done(JSON.parse(e.message)));")
        self.assertEqual(self.driver.execute_async(post, 100_000),
                         {"ok": False, "value": "Command message not allowed from this frame"})
        self.assertEqual(tuple(self.driver.invoke("shell:app.version")), ("ok", "1.7.2"))

    def test_only_the_main_frame_transport_is_heard(self):
        refused = {"ok": False, "value": "Command message not allowed from this frame"}
        post = ("const done = arguments[arguments.length - 1];"
                "const text = JSON.stringify({cmd: 'shell:app.version', args: {}});"
                "let target = window;"
                "if (arguments[0]) {"
                "  const frame = document.createElement('iframe');"
                "  document.body.appendChild(frame); target = frame.contentWindow; }"
                "target.webkit.messageHandlers.zcBridge.postMessage(text)"
                ".then(r => done(String(r)), e => done(JSON.parse(e.message)));")
        for sub_frame in (True, False):
            with self.subTest(sub_frame=sub_frame):
                self.assertEqual(self.driver.execute_async(post, sub_frame), refused)
        self.assertEqual(tuple(self.driver.invoke("shell:app.version")), ("ok", "1.7.2"))

    def test_messages_above_the_size_bound_are_refused(self):
        # The bulk is in a key the command ignores: a path is bounded far below the message.
        call = ("const done = arguments[arguments.length - 1];"
                "window.__ZC_SHELL__.invoke('check_file_exists',"
                " {path: '', u: arguments[1].repeat(arguments[0])})"
                ".then(v => done(['ok', v]), e => done(['error', String(e)]));")
        too_large = ["error", "Command message larger than 16 MiB"]
        mib = 1 << 20
        cases = [
            (mib, "x", ["ok", False]),
            (16 * mib - 100, "x", ["ok", False]),
            (16 * mib, "x", too_large),
            (64 * mib, "x", too_large),
            # Fewer characters than the bound, more bytes.
            (6 * mib, "\u20ac", too_large),
        ]
        for count, unit, answer in cases:
            with self.subTest(count=count, unit=unit):
                self.assertEqual(self.driver.execute_async(call, count, unit), answer)

    def test_the_main_frame_stays_on_our_page(self):
        start = self.driver.url()
        went_back = "The main frame left the page; back to it"
        for leave in ("location.href = 'about:blank'", "location.replace('about:blank')"):
            with self.subTest(leave=leave):
                returns = self.desktop.log_text().count(went_back)
                self.driver.execute(f"setTimeout(() => {{ {leave}; }}, 0); return null")
                # Asked only once the page has left, so that no answer comes from before.
                wait_for("the page to leave",
                         lambda: self.desktop.log_text().count(went_back) > returns)
                wait_for("the page again", lambda: self.driver.url() == start and
                         self.driver.execute("return !!window.pageReady"))
                self.assertEqual(tuple(self.driver.invoke("shell:app.version")),
                                 ("ok", "1.7.2"))
        # A sub-frame may show about:blank.
        self.assertEqual(self.driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const frame = document.createElement('iframe');"
            "frame.onload = () => done(frame.contentWindow.location.href);"
            "frame.src = 'about:blank'; document.body.appendChild(frame);"), "about:blank")
        self.assertEqual(self.driver.url(), start)

    def test_other_paths_of_our_origin_leave_the_page_as_it_is(self):
        start = self.driver.url()
        refused = "Refused another document in the main frame"

        def soon(script):
            return lambda: self.driver.execute(f"setTimeout(() => {{ {script}; }}, 0); return null")

        def click_link():
            self.driver.execute("const a = document.createElement('a'); a.id = 'away';"
                                "a.href = '/missing.html'; a.textContent = 'away';"
                                "document.body.appendChild(a); return null")
            self.driver.click("#away")

        # Whether the page has started, has its root and is the document that was marked.
        page = ("return [!!window.pageReady, !!document.getElementById('app'),"
                " document.body && document.body.dataset.row]")
        # (how the page or the user leaves, the address the page shows afterwards)
        cases = [
            ("location.href", soon("location.href = 'zc://localhost/missing.html'"), start),
            ("location.replace", soon("location.replace('/missing.html')"), start),
            ("link", click_link, start),
            ("form", soon("const f = document.createElement('form'); f.action = '/missing.html';"
                          "document.body.appendChild(f); f.submit()"), start),
            ("WebDriver", lambda: self.driver.navigate("zc://localhost/missing.html"), start),
            ("asset file", soon("location.href = '/assets/page.js'"), start),
            ("doubled slash", soon("location.href = 'zc://localhost//index.html'"), start),
            ("escaped name", soon("location.href = '/%69ndex.html'"), start),
            ("trailing slash", soon("location.href = '/index.html/'"), start),
            ("reload of a pushed path",
             soon("history.pushState(null, '', '/other.html'); location.reload()"),
             "zc://localhost/other.html"),
        ]
        for what, leave, shown in cases:
            with self.subTest(what=what):
                # The document is marked, so that it shows whether it is still the same one.
                self.driver.execute("document.body.dataset.row = arguments[0]", what)
                refusals = self.desktop.log_text().count(refused)
                leave()
                wait_for("the refusal", lambda: self.desktop.log_text().count(refused) > refusals,
                         detail=lambda: [self.driver.url(), self.driver.execute(page)])
                self.assertEqual(self.driver.url(), shown)
                self.assertEqual(self.driver.execute(page), [True, True, what])
                self.assertEqual(tuple(self.driver.invoke("shell:app.version")),
                                 ("ok", "1.7.2"))

    def test_a_nul_in_a_path_is_refused_before_the_disk_is_touched(self):
        scratch = os.path.join(self.desktop.work_dir, "tmp", "nul")

        def tree():
            """Every entry below the scratch folder with its kind, mode and content."""
            entries = {}
            for folder, dirs, files in os.walk(scratch):
                for name in dirs + files:
                    path = os.path.join(folder, name)
                    info = os.lstat(path)
                    content = None
                    if stat.S_ISREG(info.st_mode):
                        with open(path, "rb") as f:
                            content = f.read()
                    entries[path] = (info.st_mode, content)
            return entries

        os.makedirs(os.path.join(scratch, "left dir"))
        os.makedirs(os.path.join(scratch, "right dir"))
        for name in ("left", "right", "target"):
            with open(os.path.join(scratch, name), "w") as f:
                f.write(name)
        archive = os.path.join(scratch, "a.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("inside.txt", "from the archive")
        server = FileServer()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)

        def at(name):
            return os.path.join(scratch, name)

        def nul_texts(left, right):
            """The NUL between two names, and before and after one."""
            return [left + "\0" + right, "\0" + left, left + "\0"]

        files = (at("left"), at("right"))
        folders = (at("left dir"), at("right dir"))
        request = {"video": {"path": at("left")}, "outputPath": at("target"), "options": {}}
        # (command, arguments, the key of the text with the NUL, the names around it)
        cases = [
            ("check_file_exists", {}, "path", files),
            ("read_directory", {}, "path", folders),
            ("open_dir", {}, "path", folders),
            ("grant_permission", {}, "path", files),
            ("unzip_file", {"destDir": at("left dir")}, "zipPath", (archive, at("right"))),
            ("unzip_file", {"zipPath": archive}, "destDir", folders),
            ("download_file", {"url": server.url}, "path", files),
            ("download_file", {"path": at("left")}, "url", (server.url, server.url)),
            ("probe_video", {"fileName": "left"}, "filePath", files),
            ("execute_ffmpeg", {"requestData": request}, "requestData.outputPath", files),
            ("execute_ffmpeg", {"requestData": request}, "requestData.video.path", files),
            ("shell:fs.read_dir", {}, "path", folders),
            ("shell:fs.copy_file", {"to": at("target")}, "from", files),
            ("shell:fs.copy_file", {"from": at("target")}, "to", files),
            ("shell:fs.remove", {"recursive": True}, "path", folders),
            ("shell:fs.remove", {}, "path", files),
            ("shell:fs.mkdir", {"recursive": True}, "path", (at("new left"), at("new right"))),
            ("shell:fs.exists", {}, "path", files),
            ("shell:dialog.open", {"directory": True}, "defaultPath", folders),
            ("shell:opener.open_url", {}, "url", ("https://example.com/", "file:///etc/passwd")),
        ]
        before = tree()
        for cmd, args, key, (left, right) in cases:
            for text in nul_texts(left, right):
                with self.subTest(cmd=cmd, key=key, text=text):
                    given = json.loads(json.dumps(args))
                    *outer, last = key.split(".")
                    holder = given
                    for part in outer:
                        holder = holder[part]
                    holder[last] = text
                    self.assertEqual(
                        tuple(self.driver.invoke(cmd, given)),
                        ("error", f"invalid args `{key.split('.')[0]}` for command `{cmd}`: "
                                  "a text with a NUL character"))
                    self.assertEqual(tree(), before)

    def test_navigation_to_another_origin_is_refused(self):
        start = self.driver.url()
        self.assertEqual(start, "zc://localhost/index.html")
        self.driver.execute("setTimeout(() => { location.href = 'https://example.com/'; }, 0);"
                            "return null")
        wait_for("the refusal in the log", lambda: "Refused navigation to another origin" in
                 self.desktop.log_text())
        # The page is still ours and still has the bridge.
        self.assertEqual(self.driver.url(), start)
        self.assertEqual(tuple(self.driver.invoke("shell:app.version")), ("ok", "1.7.2"))


class NativeWindowsTest(DesktopTest):
    """Menus and dialogs, answered with the keyboard."""

    def setUp(self):
        super().setUp()
        self.driver = Driver(self.desktop)
        self.addCleanup(self.driver.quit)
        wait_for("the page", lambda: self.driver.execute("return !!window.pageReady"))

    def answer_with_keys(self, cmd, args, keys):
        """Calls a service that opens a window of its own, answers it with keys, and gives
        the call's answer."""
        answer = {}
        worker = threading.Thread(target=lambda: answer.update(
            value=self.driver.invoke(cmd, args)))
        worker.start()
        wait_for("the window", lambda: self.desktop.run(
            ["xdotool", "search", "--onlyvisible", "--class", "zephyr-cast-e2e"]).split()[1:])
        for key in keys:
            self.desktop.run(["xdotool", "key", key], check=True)
        worker.join(timeout=20)
        return answer.get("value")

    def popup(self, keys):
        items = [{"id": "cut", "text": "Cut", "enabled": False, "accelerator": "CmdOrCtrl+X"},
                 {"separator": True},
                 {"id": "copy", "text": "Copy", "enabled": True, "accelerator": "CmdOrCtrl+C"},
                 {"id": "paste", "text": "Paste", "enabled": True}]
        return self.answer_with_keys("shell:menu.popup", {"items": items}, keys)

    def test_menu_answers_the_chosen_item_or_null(self):
        # The disabled first item and the separator are skipped.
        self.assertEqual(self.popup(["Down", "Return"]), ["ok", "copy"])
        self.assertEqual(self.popup(["Down", "Down", "Return"]), ["ok", "paste"])
        self.assertEqual(self.popup(["Escape"]), ["ok", None])

    def test_dialogs_answer_what_was_chosen(self):
        ask = {"title": "Exit", "message": "Quit now?", "kind": "warning", "buttons": "yes_no"}
        self.assertEqual(self.answer_with_keys("shell:dialog.message", ask, ["Escape"]),
                         ["ok", False])
        info = {"message": "Done", "kind": "info", "buttons": "ok"}
        self.assertEqual(self.answer_with_keys("shell:dialog.message", info, ["Return"]),
                         ["ok", True])
        pick = {"directory": False, "multiple": True, "title": "Add videos",
                "filters": [{"name": "Videos", "extensions": ["mp4", "mkv"]}]}
        self.assertEqual(self.answer_with_keys("shell:dialog.open", pick, ["Escape"]),
                         ["ok", None])
        self.assertEqual(self.driver.invoke("shell:dialog.message", {"message": "x",
                                                                     "kind": "loud"}),
                         ["error", "shell:dialog.message: unknown kind loud or buttons ok"])

    def test_menus_and_dialogs_take_what_they_can_show(self):
        def items(count, text="Item"):
            return [{"id": f"i{n}", "text": text, "enabled": True} for n in range(count)]

        too_many = ["error", "shell:menu.popup: more than 100 items"]
        too_long = ["error", "shell:menu.popup: an item text longer than 128 characters"]
        # Beyond the bounds a menu is refused before it opens.
        for given, answer in [(items(101), too_many), (items(10_000), too_many),
                              (items(1, "m" * 129), too_long), (items(1, "\u20ac" * 129), too_long)]:
            with self.subTest(count=len(given), text=given[0]["text"][:3]):
                self.assertEqual(self.driver.invoke("shell:menu.popup", {"items": given}), answer)
        for given in [items(100), items(1, "m" * 128), items(1, "\u20ac" * 128)]:
            with self.subTest(count=len(given), text=given[0]["text"][:3]):
                self.assertEqual(self.answer_with_keys("shell:menu.popup", {"items": given},
                                                       ["Escape"]), ["ok", None])
        # A dialog shows the start of a longer text, and answers as always; wrapped text takes
        # the longest to lay out.
        words = "a few words " * 200_000
        for title, message in [("Long", "m" * 1000), ("Long", words), ("Long", "\u20ac " * 500_000),
                               (words, "Done")]:
            with self.subTest(title=len(title), message=len(message)):
                self.assertEqual(self.answer_with_keys(
                    "shell:dialog.message", {"title": title, "message": message, "kind": "info",
                                             "buttons": "ok"}, ["Return"]), ["ok", True])
