"""Quick presses on the real page's title bar: a window move starts only while the press that
began it is held, idle and with every core busy."""

import ctypes
import itertools
import time

from harness import keep_cores_busy, wait_for
from test_title_bar import BAR_POINT, RealPageCase

GESTURES = 16
# How long a released pointer is moved about before the window is taken not to follow it.
WATCH_SECONDS = 2.0

# Counts the moves with the button held that reach the page: the page asks for the window move
# on such a move, in the same dispatch.
COUNT_HELD_MOVES = """
window.e2eHeldMoves = 0;
window.addEventListener('mousemove', (e) => { if (e.buttons & 1) window.e2eHeldMoves += 1; }, true);
return true;
"""

X11 = ctypes.CDLL("libX11.so.6")
X11.XOpenDisplay.restype = ctypes.c_void_p
X11.XOpenDisplay.argtypes = [ctypes.c_char_p]
X11.XDefaultRootWindow.restype = ctypes.c_ulong
X11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
X11.XGrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint,
                             ctypes.c_int, ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong,
                             ctypes.c_ulong]
X11.XUngrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
X11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
X11.XCloseDisplay.argtypes = [ctypes.c_void_p]
GRAB_MODE_ASYNC = 1
ALREADY_GRABBED = 1


def pointer_grabbed(display):
    """Whether another client holds the pointer, as the window manager does during a move."""
    connection = X11.XOpenDisplay(display.encode())
    try:
        root = X11.XDefaultRootWindow(connection)
        answer = X11.XGrabPointer(connection, root, 0, 0, GRAB_MODE_ASYNC, GRAB_MODE_ASYNC, 0, 0,
                                  0)
        if answer != ALREADY_GRABBED:
            X11.XUngrabPointer(connection, 0)
            X11.XSync(connection, 0)
        return answer == ALREADY_GRABBED
    finally:
        X11.XCloseDisplay(connection)


class TitleBarGestureTest(RealPageCase):
    def setUp(self):
        super().setUp()
        self.start_window()
        wait_for("the maximised state", self.window.maximized)
        self.assertEqual(self.driver.invoke("shell:window.toggle_maximize"), ["ok", None])
        wait_for("the restored state", lambda: not self.window.maximized())
        self.driver.execute(COUNT_HELD_MOVES)

    def follows_released_pointer(self, start, x, y):
        """Moves the released pointer about below the bar for a while; answers whether the
        window moved with it, or the window manager still holds the pointer for a move."""
        points = itertools.cycle([(x + 120, y + 200), (x - 80, y + 260)])
        deadline = time.monotonic() + WATCH_SECONDS
        while time.monotonic() < deadline:
            self.xdotool("mousemove", *next(points))
            if self.window.position() != start:
                return True
        return pointer_grabbed(self.desktop.env["DISPLAY"])

    def gestures(self):
        bar_x, bar_y = wait_for("the bar point", lambda: self.driver.execute(BAR_POINT))
        followed = 0
        for number in range(GESTURES):
            start = self.window.position()
            x, y = start[0] + bar_x, start[1] + bar_y
            moves = self.driver.execute("return window.e2eHeldMoves")
            self.xdotool("mousemove", x, y, "mousedown", 1, "mousemove", x + 4, y, "mouseup", 1)
            # The page has had the move: its move request has been sent, and the shell has
            # handled it once a later call is answered.
            wait_for("the page to see the move",
                     lambda: self.driver.execute("return window.e2eHeldMoves") > moves,
                     detail=lambda: f"gesture {number}, moves {moves}")
            self.driver.invoke("shell:window.is_maximized")
            if self.follows_released_pointer(start, x, y):
                followed += 1
                # A click ends the window manager's move.
                self.xdotool("click", 1)
        self.assertEqual(followed, 0, f"the window followed a released pointer {followed} of "
                                      f"{GESTURES} times")

    def test_quick_gestures_never_leave_the_window_following_the_pointer(self):
        self.gestures()

    def test_quick_gestures_with_busy_cores_never_leave_the_window_following_the_pointer(self):
        keep_cores_busy(self)
        self.gestures()
