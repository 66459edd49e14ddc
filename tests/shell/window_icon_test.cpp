/*
 * Checks that the app context carries a 32 by 32 RGBA icon, and that window_icon_pixbuf wraps
 * those very bytes or gives null when their number is wrong.
 */
#include "shell/window_icon.h"

#include <gtest/gtest.h>

#include <vector>

#include "shell/app_context.h"

namespace zc::shell {
namespace {

// Rows follow each other without padding and alpha is a pixel's last byte: (16, 16) is pixel 528,
// so its alpha is byte 2115.
std::uint8_t alpha_at(std::span<const std::uint8_t> rgba, int x, int y) {
  return rgba[(static_cast<std::size_t>(y) * kWindowIconSize + x) * 4 + 3];
}

TEST(window_icon, context_carries_the_application_icon_as_32_by_32_rgba) {
  // The context is a temporary that is gone after this statement, so the span has to view bytes
  // that outlive it.
  std::span<const std::uint8_t> icon = build_app_context({}).window_icon;
  ASSERT_EQ(icon.size(), 4096u);
  // The icon is a rounded square: clear corners, an opaque middle.
  EXPECT_EQ(alpha_at(icon, 0, 0), 0);
  EXPECT_EQ(alpha_at(icon, 31, 31), 0);
  EXPECT_EQ(alpha_at(icon, 16, 16), 255);
  std::size_t opaque = 0;
  for (std::size_t i = 3; i < icon.size(); i += 4) {
    opaque += icon[i] == 255;
  }
  // More than 768 of the 1024 pixels.
  EXPECT_GT(opaque, 32u * 32u * 3 / 4);

  GdkPixbuf* pixbuf = window_icon_pixbuf(icon);
  ASSERT_NE(pixbuf, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  // The same address means that the pixbuf borrows the bytes, which therefore must outlive it.
  EXPECT_EQ(gdk_pixbuf_read_pixels(pixbuf), icon.data());
  g_object_unref(pixbuf);
}

TEST(window_icon, pixbuf_needs_exactly_one_icon_of_bytes) {
  // Besides empty, one whole pixel less and one more than 4096 bytes.
  for (std::size_t size : {0u, 4092u, 4100u}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> bytes(size, 0xff);
    EXPECT_EQ(window_icon_pixbuf(bytes), nullptr);
  }
}

}  // namespace
}  // namespace zc::shell
