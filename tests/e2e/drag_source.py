"""Another application's window that offers files for dragging: a 200x200 window at the top
left of the screen whose drag carries the given paths as a text/uri-list. It prints "begin"
when a drag starts and "end" when it is over. The paths may be any bytes.

    python3 drag_source.py PATH..."""

import pathlib
import sys

# The paths leave the arguments before GTK reads them, which must be UTF-8.
uris = [pathlib.Path(p).as_uri() for p in sys.argv[1:]]
del sys.argv[1:]

import gi  # noqa: E402

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def say(word):
    print(word, flush=True)


area = Gtk.EventBox()
area.set_size_request(200, 200)
area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK,
                     [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
area.connect("drag-begin", lambda *_: say("begin"))
area.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris(uris))
area.connect("drag-end", lambda *_: say("end"))
window = Gtk.Window(title="zc-drag-source")
window.add(area)
window.move(0, 0)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
