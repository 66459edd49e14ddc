#include "shell/display_loss.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gdk/gdkx.h>

#include <X11/Xlib.h>

namespace zc::shell {
namespace {

// Set once before the event loop runs, read only by the handler.
std::function<void()>& wind_down_on_loss() {
  static auto* wind_down = new std::function<void()>;  // never destroyed: read until _exit
  return *wind_down;
}

int on_io_error(Display*) {
  if (wind_down_on_loss()) {
    wind_down_on_loss()();
  }
  _exit(1);
}

}  // namespace

void on_display_loss(GdkDisplay* display, std::function<void()> wind_down) {
  if (!GDK_IS_X11_DISPLAY(display)) {
    return;
  }
  wind_down_on_loss() = std::move(wind_down);
  XSetIOErrorHandler(on_io_error);
}

void close_display(GdkDisplay* display) {
  gdk_display_flush(display);
  if (!GDK_IS_X11_DISPLAY(display)) {
    gdk_display_close(display);
    return;
  }
  wind_down_on_loss() = nullptr;
  int connection = ConnectionNumber(gdk_x11_display_get_xdisplay(display));
  // The connection closes when the last reference to the display goes.
  g_object_ref(display);
  gdk_display_close(display);
  if (G_OBJECT(display)->ref_count > 1) {
    shutdown(connection, SHUT_RDWR);
  }
  g_object_unref(display);
}

}  // namespace zc::shell
