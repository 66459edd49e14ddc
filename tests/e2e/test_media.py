import os
import shutil
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request

from harness import DesktopTest, Driver, wait_for

PLAY = """
const [url, done] = [arguments[0], arguments[arguments.length - 1]];
const video = document.createElement('video');
video.crossOrigin = 'anonymous';
video.muted = true;
video.preload = 'auto';
const fail = (why) => done({error: why});
video.onerror = () => fail('error ' + (video.error && video.error.code));
video.onloadedmetadata = () => {
  const duration = video.duration;
  video.onseeked = () => {
    const canvas = document.createElement('canvas');
    canvas.width = 32; canvas.height = 24;
    let readable = true;
    try {
      canvas.getContext('2d').drawImage(video, 0, 0, 32, 24);
      canvas.getContext('2d').getImageData(0, 0, 1, 1);
    } catch (e) { readable = String(e); }
    done({duration, time: video.currentTime, readable});
  };
  video.currentTime = 1.2;
};
video.src = url;
document.body.appendChild(video);
setTimeout(() => fail('timeout'), 20000);
"""


# Holds idle connections to a port open, without a request, until its input closes.
FLOOD = """
import socket, sys
held = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(int(sys.argv[2]))]
print("held", flush=True)
sys.stdin.read()
"""


def flood_as_another_user(port, count):
    """A process of uid 65534 holding `count` idle connections to `port`; the same user's when
    the system cannot switch users."""
    switch = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    command = [sys.executable, "-c", FLOOD, str(port), str(count)]
    if os.geteuid() == 0 and shutil.which("setpriv"):
        command = switch + command
    flood = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert flood.stdout.readline().strip() == "held"
    return flood


def fetch(url, headers=None, method="GET"):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    request = urllib.request.Request(url, headers=headers or {}, method=method)
    try:
        with opener.open(request, timeout=10) as reply:
            return reply.status, dict(reply.headers), reply.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


class MediaTest(DesktopTest):
    def setUp(self):
        super().setUp()
        media = os.path.join(self.desktop.root, "videos elsewhere")
        os.makedirs(media)
        self.clip = os.path.join(media, "clip #1 100%.mp4")
        subprocess.run(
            ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "2",
             "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart",
             "-shortest", self.clip], check=True)
        self.driver = Driver(self.desktop)
        self.addCleanup(self.driver.quit)
        wait_for("the page", lambda: self.driver.execute("return !!window.pageReady"))
        self.base = self.driver.execute("return window.__ZC_SHELL__.assetBase")
        self.url = self.base + urllib.parse.quote(self.clip, safe="")

    def test_video_plays_and_seeks(self):
        self.assertFalse(self.clip.startswith(self.desktop.work_dir))
        result = self.driver._request(
            "POST", f"/session/{self.driver.session}/execute/async",
            {"script": PLAY, "args": [self.url]})
        self.assertNotIn("error", result, result)
        self.assertAlmostEqual(result["duration"], 2.0, delta=0.1)
        self.assertAlmostEqual(result["time"], 1.2, delta=0.05)
        self.assertIs(result["readable"], True)

    def test_http_ranges_and_tokens(self):
        size = os.path.getsize(self.clip)
        with open(self.clip, "rb") as f:
            content = f.read()
        bad = self.base[:-2] + ("0" if self.base[-2] != "0" else "1") + "/"
        cases = [
            ("whole", self.url, {}, 200, content),
            ("from 0", self.url, {"Range": "bytes=0-"}, 206, content),
            ("middle", self.url + "?v=2", {"Range": "bytes=100-199"}, 206, content[100:200]),
            ("suffix", self.url, {"Range": "bytes=-500"}, 206, content[-500:]),
            ("past the end", self.url, {"Range": f"bytes={size}-"}, 416, b""),
            ("bad token", bad + urllib.parse.quote(self.clip, safe=""), {}, 404, b""),
        ]
        for what, url, headers, status, body in cases:
            with self.subTest(what):
                got_status, got_headers, got_body = fetch(url, headers)
                self.assertEqual(got_status, status)
                self.assertEqual(got_body, body)
        status, headers, _ = fetch(self.url, {"Range": f"bytes={size}-"})
        self.assertEqual(headers.get("Content-Range"), f"bytes */{size}")
        status, headers, body = fetch(self.url, method="HEAD")
        self.assertEqual((status, headers.get("Content-Length"), body), (200, str(size), b""))

    def test_video_plays_while_another_user_holds_connections_open(self):
        port = urllib.parse.urlparse(self.base).port
        flood = flood_as_another_user(port, 200)
        self.addCleanup(flood.wait)
        self.addCleanup(flood.stdin.close)
        for _ in range(3):
            result = self.driver._request(
                "POST", f"/session/{self.driver.session}/execute/async",
                {"script": PLAY, "args": [self.url]})
            self.assertNotIn("error", result, (result, self.desktop.log_text()[-3000:]))
            self.assertAlmostEqual(result["time"], 1.2, delta=0.05)
        self.assertIsNone(flood.poll(), "the flood ended early")
