"""Files dragged from another application's window and dropped on ours."""

import os
import subprocess

from harness import DesktopTest, Driver, wait_for

# Debian's interpreter, which has the GTK bindings (python3-gi).
SYSTEM_PYTHON = "/usr/bin/python3"
DRAG_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "drag_source.py")


class DragSource:
    """Drags of files from another application's window onto ours."""

    def xdotool(self, *args):
        self.desktop.run(["xdotool", *map(str, args)], check=True)

    def start_drag_source(self, paths):
        """Another application's window above ours, offering `paths` (texts or bytes) for
        dragging; answers its window and a check that its drag has begun."""
        said = os.path.join(self.desktop.root, "drag_source.out")
        with open(said, "w") as out:
            self.desktop.processes.append(subprocess.Popen(
                [SYSTEM_PYTHON, DRAG_SOURCE, *paths], env=self.desktop.env, stdout=out,
                stderr=subprocess.DEVNULL))
        source = wait_for("the drag source", lambda: self.desktop.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^zc-drag-source$"]).split())[0]
        self.xdotool("windowactivate", "--sync", source)
        wait_for("the drag source on top", lambda: self.desktop.run(
            ["xprop", "-root", "_NET_CLIENT_LIST_STACKING"]).strip().endswith(hex(int(source))))

        def begun():
            with open(said) as f:
                return "begin" in f.read()
        return source, begun

    def begin_drag(self, paths):
        """Starts dragging `paths` out of another application's window; answers that
        window."""
        source, begun = self.start_drag_source(paths)
        self.xdotool("mousemove", "--window", source, 100, 100)
        self.xdotool("mousedown", 1)
        for step in range(1, 5):
            self.xdotool("mousemove", "--window", source, 100 + 5 * step, 100)
        wait_for("the drag to begin", begun)
        return source


class FileDropTest(DragSource, DesktopTest):
    def setUp(self):
        super().setUp()
        self.driver = Driver(self.desktop)
        self.addCleanup(self.driver.quit)
        wait_for("the page", lambda: self.driver.execute("return !!window.pageReady"))

    def drag_events(self):
        return [e for e in self.driver.execute("return window.received")
                if e["event"].startswith("zc://drag")]

    def test_files_dragged_from_another_application_arrive_with_full_paths(self):
        folder = os.path.join(self.desktop.root, "files")
        os.makedirs(folder)
        paths = [os.path.join(folder, name) for name in ("one.mp4", "two clip #%.mp4")]
        for path in paths:
            open(path, "w").close()
        source = self.begin_drag(paths)

        over, leave = "zc://drag-over", "zc://drag-leave"

        def move_and_wait(events, *where):
            self.xdotool("mousemove", *where)
            wait_for(f"the events {events}",
                     lambda: [e["event"] for e in self.drag_events()] == events)

        move_and_wait([over], 800, 500)
        # Back over the other window, and in again.
        move_and_wait([over, leave], "--window", source, 100, 100)
        move_and_wait([over, leave, over], 900, 600)
        self.xdotool("mouseup", 1)
        wait_for("the drop", lambda: len(self.drag_events()) == 4)
        events = self.drag_events()
        self.assertEqual(events[3]["event"], "zc://drag-drop")
        for event in (events[0], events[2], events[3]):
            self.assertEqual(event["payload"], {"paths": paths, "refused": []})

    def test_files_whose_paths_are_not_utf8_are_refused_by_their_display_names(self):
        folder = os.path.join(os.fsencode(self.desktop.root), b"files")
        os.makedirs(folder)
        names = [b"plain.mp4", b"bad\xff\xfename.mp4", "caf\u00e9.mp4".encode("latin-1")]
        paths = [os.path.join(folder, name) for name in names]
        for path in paths:
            open(path, "w").close()
        self.begin_drag(paths)
        self.xdotool("mousemove", 800, 500)
        wait_for("the drag over the window", lambda: any(
            e["event"] == "zc://drag-over" for e in self.drag_events()))
        self.xdotool("mouseup", 1)
        wait_for("the drop", lambda: any(
            e["event"] == "zc://drag-drop" for e in self.drag_events()))
        shown = os.fsdecode(folder)
        self.assertEqual(self.drag_events()[-1]["payload"], {
            "paths": [os.path.join(shown, "plain.mp4")],
            "refused": [os.path.join(shown, "bad\ufffd\ufffdname.mp4"),
                        os.path.join(shown, "caf\ufffd.mp4")]})
