"""The harness's FUSE mount whose requests can be held, as the end-to-end tests use it."""

import errno
import os
import tempfile
import threading
import unittest

from fuse_mounts import held_fuse, mounted

# How long a request that should reach the file system, or a call that should answer, may take.
ANSWER = 10
# How long a held call is watched to go on waiting.
STILL_WAITING = 0.2


class Call:
    """A call on a thread of its own; `error` is the errno it ended with, 0 when it succeeded."""

    def __init__(self, body):
        self.error = None
        self._thread = threading.Thread(target=self._run, args=(body,), daemon=True)
        self._thread.start()

    def _run(self, body):
        try:
            body()
            self.error = 0
        except OSError as e:
            self.error = e.errno

    def waits(self):
        """Whether the call has not answered within STILL_WAITING: one that does not wait
        answers well within it."""
        self._thread.join(timeout=STILL_WAITING)
        return self._thread.is_alive()

    def answer(self):
        self._thread.join(timeout=ANSWER)
        if self._thread.is_alive():
            raise AssertionError("a call on the FUSE mount did not answer")
        return self.error


class HeldFuseTest(unittest.TestCase):
    def setUp(self):
        backing = tempfile.TemporaryDirectory()
        self.addCleanup(backing.cleanup)
        self.backing = backing.name
        with open(os.path.join(self.backing, "clip.mp4"), "w") as out:
            out.write("clip")

    def test_hold_makes_requests_wait_until_the_release(self):
        with held_fuse(self.backing) as fuse:
            fuse.hold()
            look = Call(lambda: os.stat(os.path.join(fuse.path, "clip.mp4")))
            self.assertTrue(fuse.wait_held(ANSWER))
            self.assertTrue(fuse.held[0].startswith("getattr /"), fuse.held)
            self.assertTrue(look.waits())
            fuse.release()
            self.assertEqual(look.answer(), 0)
            with open(os.path.join(fuse.path, "clip.mp4")) as f:
                self.assertEqual(f.read(), "clip")
            self.assertFalse(fuse.wait_held(0))

    def test_hold_flush_makes_only_the_close_wait(self):
        with held_fuse(self.backing) as fuse:
            fuse.hold_flush()
            written = threading.Event()

            def render():
                with open(os.path.join(fuse.path, "out.mp4"), "w") as out:
                    out.write("rendered")
                    out.flush()
                    written.set()
            close = Call(render)
            self.assertTrue(written.wait(ANSWER))
            self.assertTrue(fuse.wait_held(ANSWER))
            self.assertEqual(fuse.held, ["flush /out.mp4"])
            self.assertTrue(close.waits())
            fuse.release()
            self.assertEqual(close.answer(), 0)
        with open(os.path.join(self.backing, "out.mp4")) as f:
            self.assertEqual(f.read(), "rendered")

    def test_its_end_answers_a_waiting_call(self):
        with held_fuse(self.backing) as fuse:
            point = fuse.path
            fuse.hold()
            look = Call(lambda: os.stat(os.path.join(point, "clip.mp4")))
            self.assertTrue(fuse.wait_held(ANSWER))
        self.assertEqual(look.answer(), errno.ENOTCONN)
        self.assertFalse(mounted(point))
        self.assertFalse(os.path.exists(point))


if __name__ == "__main__":
    unittest.main()
