#pragma once
// Resize edges for the undecorated window: a thin band along its border where the pointer
// shows a resize cursor and a press starts resizing.

#include <optional>

#include <gtk/gtk.h>

namespace zc::shell {

inline constexpr int kResizeBorder = 5;   // pixels along each side
inline constexpr int kResizeCorner = 16;  // pixels along a side that count as its corner

// The edge at a point of a window of the given size, or none inside.
std::optional<GdkWindowEdge> edge_at(double x, double y, int width, int height);

// Watches the pointer over `widget` (which fills `window`) while the window is neither
// maximised nor full screen.
void install_resize_edges(GtkWindow* window, GtkWidget* widget);

}  // namespace zc::shell
