#pragma once
// The end of the connection to the display. GTK ends the process at once when it loses the X
// server; here `wind_down` runs first, on the thread that found the connection gone, and the
// process then ends with code 1. The event loop cannot run by then. An end of the connection on
// purpose (close_display) winds nothing down.

#include <functional>

#include <gdk/gdk.h>

namespace zc::shell {

// Installs `wind_down` for the display, when it is an X display; call once, on the main
// thread, after GTK has opened the display and before the event loop runs.
void on_display_loss(GdkDisplay* display, std::function<void()> wind_down);

// Closes the display's connection with what is still queued for it sent. GTK's own close
// leaves the connection open while others still hold the display (the web engine does): its
// socket is then shut, so that the server lets go of this client and its windows at once.
// Nothing may touch the display afterwards; on the main thread.
void close_display(GdkDisplay* display);

}  // namespace zc::shell
