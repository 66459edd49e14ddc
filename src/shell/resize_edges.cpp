#include "shell/resize_edges.h"
#include "shell/gcallback.h"

namespace zc::shell {
namespace {

const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    case GDK_WINDOW_EDGE_EAST:
      return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return "se-resize";
  }
  return "default";
}

bool resizable_now(GtkWindow* window) {
  if (!gtk_window_get_resizable(window) || gtk_window_is_maximized(window)) {
    return false;
  }
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk == nullptr || (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) == 0;
}

struct EdgeWatch {
  GtkWindow* window;
  bool on_edge = false;
};

}  // namespace

std::optional<GdkWindowEdge> edge_at(double x, double y, int width, int height) {
  if (x < 0 || y < 0 || x >= width || y >= height) {
    return std::nullopt;
  }
  const bool left = x < kResizeBorder;
  const bool right = x >= width - kResizeBorder;
  const bool top = y < kResizeBorder;
  const bool bottom = y >= height - kResizeBorder;
  if (!left && !right && !top && !bottom) {
    return std::nullopt;
  }
  const bool near_left = x < kResizeCorner;
  const bool near_right = x >= width - kResizeCorner;
  const bool near_top = y < kResizeCorner;
  const bool near_bottom = y >= height - kResizeCorner;
  if ((top && near_left) || (left && near_top)) {
    return GDK_WINDOW_EDGE_NORTH_WEST;
  }
  if ((top && near_right) || (right && near_top)) {
    return GDK_WINDOW_EDGE_NORTH_EAST;
  }
  if ((bottom && near_left) || (left && near_bottom)) {
    return GDK_WINDOW_EDGE_SOUTH_WEST;
  }
  if ((bottom && near_right) || (right && near_bottom)) {
    return GDK_WINDOW_EDGE_SOUTH_EAST;
  }
  if (top) {
    return GDK_WINDOW_EDGE_NORTH;
  }
  if (bottom) {
    return GDK_WINDOW_EDGE_SOUTH;
  }
  return left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST;
}

void install_resize_edges(GtkWindow* window, GtkWidget* widget) {
  auto* watch = new EdgeWatch{window};
  gtk_widget_add_events(widget, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect_data(
      widget, "motion-notify-event",
      as_callback(+[](GtkWidget* w, GdkEventMotion* event, gpointer data) -> gboolean {
        auto* watch = static_cast<EdgeWatch*>(data);
        std::optional<GdkWindowEdge> edge;
        if (resizable_now(watch->window)) {
          edge = edge_at(event->x, event->y, gtk_widget_get_allocated_width(w),
                         gtk_widget_get_allocated_height(w));
        }
        GdkWindow* gdk = gtk_widget_get_window(w);
        if (edge) {
          GdkCursor* cursor =
              gdk_cursor_new_from_name(gtk_widget_get_display(w), cursor_name(*edge));
          gdk_window_set_cursor(gdk, cursor);
          if (cursor != nullptr) {
            g_object_unref(cursor);
          }
          watch->on_edge = true;
          return TRUE;  // the page does not see motion on the border
        }
        if (watch->on_edge) {
          gdk_window_set_cursor(gdk, nullptr);
          watch->on_edge = false;
        }
        return FALSE;
      }),
      watch, [](gpointer data, GClosure*) { delete static_cast<EdgeWatch*>(data); },
      G_CONNECT_DEFAULT);
  g_signal_connect(widget, "button-press-event",
                   as_callback(+[](GtkWidget* w, GdkEventButton* event, gpointer data) -> gboolean {
                     auto* window = static_cast<GtkWindow*>(data);
                     if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS ||
                         !resizable_now(window)) {
                       return FALSE;
                     }
                     auto edge = edge_at(event->x, event->y, gtk_widget_get_allocated_width(w),
                                         gtk_widget_get_allocated_height(w));
                     if (!edge) {
                       return FALSE;
                     }
                     gtk_window_begin_resize_drag(window, *edge, static_cast<gint>(event->button),
                                                  static_cast<gint>(event->x_root),
                                                  static_cast<gint>(event->y_root), event->time);
                     return TRUE;
                   }),
                   window);
}

}  // namespace zc::shell
