#pragma once
// The default window icon: the application icon at 32 by 32, compiled in as raw RGBA bytes
// (generated at build time from the page's application icon by tools/embed_icon).

#include <cstdint>
#include <span>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace zc::shell {

inline constexpr int kWindowIconSize = 32;

// kWindowIconSize² pixels of 4 bytes, rows top to bottom, alpha not premultiplied.
std::span<const std::uint8_t> window_icon_rgba();

// A pixbuf over icon bytes of that form (not copied: they must outlive it), or null when
// there are not exactly kWindowIconSize² pixels.
GdkPixbuf* window_icon_pixbuf(std::span<const std::uint8_t> rgba);

}  // namespace zc::shell
