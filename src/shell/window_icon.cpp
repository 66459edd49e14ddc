#include "shell/window_icon.h"

namespace zc::shell {

GdkPixbuf* window_icon_pixbuf(std::span<const std::uint8_t> rgba) {
  constexpr int kStride = kWindowIconSize * 4;
  if (rgba.size() != static_cast<std::size_t>(kStride) * kWindowIconSize) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                                kWindowIconSize, kStride);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace zc::shell
