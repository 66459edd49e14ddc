#include "shell/display_loss.h"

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
  wind_down_on_loss()();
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

}  // namespace zc::shell
