"""FUSE file systems whose requests wait, as those of a network folder whose server stopped
answering: the servers of tests/support/ (waiting_fuse.c, held_fuse.c) started on a mount point,
their mounts awaited, and their ends."""

import contextlib
import os
import subprocess
import tempfile
import threading
import unittest

from harness import end_process, wait_for

HELD_FUSE = os.environ.get("ZC_E2E_HELD_FUSE", "")


def mounted(point):
    """Whether a file system is mounted at `point`, by the mount table: a look at the point
    itself would wait on the file system."""
    with open("/proc/self/mountinfo") as table:
        return any(line.split()[4] == point for line in table)


class FuseServer:
    """A FUSE server, `argv`, that mounts `point` in the foreground. Its standard input is
    `stdin`; the lines it tells gather in `told`, and `changed` is notified at each. Raises
    unittest.SkipTest, saying why, where no FUSE mount can be made."""

    def __init__(self, argv, point):
        self.point = point
        os.makedirs(point, exist_ok=True)
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.stdin = self.process.stdin
        self.told = []
        self.changed = threading.Condition()
        self._listener = threading.Thread(target=self._listen, daemon=True)
        self._listener.start()
        self._ended = False
        try:
            wait_for("the FUSE mount",
                     lambda: mounted(point) or self.process.poll() is not None, timeout=20)
        except AssertionError:
            self.end()
            raise
        if not mounted(point):
            reason = self.process.stderr.read()
            self.end()
            raise unittest.SkipTest(f"a FUSE file system cannot be mounted here: {reason}")

    def _listen(self):
        for line in self.process.stdout:
            with self.changed:
                self.told.append(line.strip())
                self.changed.notify_all()

    def end(self):
        """Ends the server, then detaches its mount where it left it behind; once."""
        if self._ended:
            return
        self._ended = True
        end_process(self.process)
        with contextlib.suppress(BrokenPipeError):
            self.stdin.close()
        for detach in (["fusermount3", "-u", "-z"], ["umount", "-l"]):
            if mounted(self.point):
                subprocess.run([*detach, self.point], check=False)
        self._listener.join(timeout=10)
        self.process.stdout.close()
        self.process.stderr.close()


class HeldFuse:
    """The mount of held_fuse: `path` shows the backing folder, for root and every user."""

    def __init__(self, server):
        self._server = server
        self.path = server.point
        self._held_waited = 0

    def _told(self, prefix):
        return [line[len(prefix):] for line in self._server.told if line.startswith(prefix)]

    def _command(self, line):
        server = self._server
        with server.changed:
            answered = len(self._told("ok ")) + 1
            server.stdin.write(line + "\n")
            server.stdin.flush()
            if not server.changed.wait_for(lambda: len(self._told("ok ")) >= answered,
                                           timeout=30):
                raise AssertionError(f"the FUSE test file system did not carry out {line}")

    def hold(self):
        """Every request from the return on waits until release()."""
        self._command("hold")

    def hold_flush(self):
        """Only closes (flush) and fsync wait."""
        self._command("hold flush")

    def release(self):
        """The waiting requests go on, later ones answer at once."""
        self._command("release")

    def wait_held(self, timeout):
        """Waits for a request to start waiting that no earlier call has waited for; False
        when none did within `timeout` seconds."""
        with self._server.changed:
            if not self._server.changed.wait_for(
                    lambda: len(self._told("held ")) > self._held_waited, timeout=timeout):
                return False
            self._held_waited += 1
            return True

    @property
    def held(self):
        """The requests that waited so far, as "OP PATH" ("OP FROM TO" for rename and link)."""
        with self._server.changed:
            return self._told("held ")


@contextlib.contextmanager
def held_fuse(backing):
    """Mounts held_fuse over the folder `backing` on a fresh folder, answering its HeldFuse; at
    the end the server answers the waiting requests with ENOTCONN and unmounts. Raises
    unittest.SkipTest, saying why, where no FUSE mount can be made."""
    if not HELD_FUSE:
        raise unittest.SkipTest("ZC_E2E_HELD_FUSE is not set: the build found no libfuse3")
    root = tempfile.mkdtemp(prefix="zc-held-fuse-")
    # Every user reaches the mount point.
    os.chmod(root, 0o755)
    point = os.path.join(root, "mount")
    try:
        server = FuseServer([HELD_FUSE, point, backing], point)
        try:
            yield HeldFuse(server)
        finally:
            server.end()
    finally:
        # Never a removal of the whole folder: one through a mount left behind would reach the
        # backing folder.
        for folder in (point, root):
            with contextlib.suppress(OSError):
                os.rmdir(folder)
