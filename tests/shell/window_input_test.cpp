// The pure parts of the window's input handling: browser keys, resize edges, dropped files.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include "shell/accelerator_keys.h"
#include "shell/file_drop.h"
#include "shell/page_files.h"
#include "shell/resize_edges.h"

namespace zc::shell {
namespace {

// The verdict hangs on key and modifiers together: Left is swallowed with Alt but passes alone or
// with Ctrl. Shift also changes the key value itself, so Ctrl+Shift+R arrives as GDK_KEY_R and not
// as GDK_KEY_r.
TEST(accelerator_keys, SwallowsBrowserKeysOnly) {
  const auto ctrl = GDK_CONTROL_MASK;
  const auto shift = GDK_SHIFT_MASK;
  const auto alt = GDK_MOD1_MASK;
  struct Case {
    const char* what;
    guint key;
    // An integer, since or-ing two GDK masks gives one in C++; it is cast back to the enum at the
    // call.
    unsigned state;
    bool swallowed;
  };
  const Case cases[] = {
      {"F5", GDK_KEY_F5, 0, true},
      {"Ctrl+R", GDK_KEY_r, ctrl, true},
      {"Ctrl+Shift+R", GDK_KEY_R, ctrl | shift, true},
      {"Ctrl+F", GDK_KEY_f, ctrl, true},
      {"Ctrl+G", GDK_KEY_g, ctrl, true},
      {"F3", GDK_KEY_F3, 0, true},
      {"Ctrl+P", GDK_KEY_p, ctrl, true},
      {"Ctrl+plus", GDK_KEY_plus, ctrl | shift, true},
      {"Ctrl+minus", GDK_KEY_minus, ctrl, true},
      {"Ctrl+0", GDK_KEY_0, ctrl, true},
      {"Alt+Left", GDK_KEY_Left, alt, true},
      {"Alt+Right", GDK_KEY_Right, alt, true},
      {"Back key", GDK_KEY_Back, 0, true},
      {"F12", GDK_KEY_F12, 0, true},
      {"Ctrl+Shift+I", GDK_KEY_I, ctrl | shift, true},
      // editing keeps working
      {"Ctrl+C", GDK_KEY_c, ctrl, false},
      {"Ctrl+V", GDK_KEY_v, ctrl, false},
      {"Ctrl+X", GDK_KEY_x, ctrl, false},
      {"Ctrl+A", GDK_KEY_a, ctrl, false},
      {"Ctrl+Z", GDK_KEY_z, ctrl, false},
      {"Ctrl+Left", GDK_KEY_Left, ctrl, false},
      {"Left", GDK_KEY_Left, 0, false},
      {"BackSpace", GDK_KEY_BackSpace, 0, false},
      {"r", GDK_KEY_r, 0, false},
      {"plus", GDK_KEY_plus, 0, false},
      {"Escape", GDK_KEY_Escape, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_browser_accelerator(c.key, static_cast<GdkModifierType>(c.state)), c.swallowed);
  }
}

// Modifiers are read in either case and go into angle brackets, a single letter becomes lower case
// and a named key stays as it is. A plus sign is both separator and key: in "Ctrl++" the first one
// separates and the second is the key, named plus.
TEST(accelerator_keys, MenuAcceleratorsInGtkForm) {
  struct Case {
    const char* given;
    const char* gtk;
  };
  const Case cases[] = {
      {"CmdOrCtrl+X", "<Control>x"},
      {"CmdOrCtrl+Shift+Z", "<Control><Shift>z"},
      {"Ctrl+Alt+Delete", "<Control><Alt>Delete"},
      {"CommandOrControl+A", "<Control>a"},
      {"Ctrl++", "<Control>plus"},
      {"Ctrl+-", "<Control>minus"},
      {"F5", "F5"},
      {"shift+F10", "<Shift>F10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(gtk_accelerator_name(c.given), c.gtk);
    guint key = 0;
    GdkModifierType mods{};
    // Comparing texts does not show that GTK understands the name; the parse sets the key to 0
    // when it fails.
    gtk_accelerator_parse(gtk_accelerator_name(c.given).c_str(), &key, &mods);
    EXPECT_NE(key, 0u);
  }
}

// The band along each side is 5 pixels deep: at width 1000, x from 0 to 4 is west and from 995 to
// 999 is east. A point in a band counts as a corner when it is also within 16 pixels of the
// neighbouring side, so (15, 2) is north-west while (16, 2) is north. Points outside the window
// have no edge.
TEST(resize_edges, EdgeAtAPoint) {
  const int w = 1000;
  const int h = 700;
  struct Case {
    double x, y;
    std::optional<GdkWindowEdge> edge;
  };
  const Case cases[] = {
      {500, 350, std::nullopt},
      {5, 350, std::nullopt},
      {0, 350, GDK_WINDOW_EDGE_WEST},
      {4, 350, GDK_WINDOW_EDGE_WEST},
      {999, 350, GDK_WINDOW_EDGE_EAST},
      {995, 350, GDK_WINDOW_EDGE_EAST},
      {994, 350, std::nullopt},
      {500, 0, GDK_WINDOW_EDGE_NORTH},
      {500, 699, GDK_WINDOW_EDGE_SOUTH},
      {0, 0, GDK_WINDOW_EDGE_NORTH_WEST},
      {15, 2, GDK_WINDOW_EDGE_NORTH_WEST},
      {2, 15, GDK_WINDOW_EDGE_NORTH_WEST},
      {16, 2, GDK_WINDOW_EDGE_NORTH},
      {999, 0, GDK_WINDOW_EDGE_NORTH_EAST},
      {0, 699, GDK_WINDOW_EDGE_SOUTH_WEST},
      {999, 699, GDK_WINDOW_EDGE_SOUTH_EAST},
      {990, 697, GDK_WINDOW_EDGE_SOUTH_EAST},
      {-1, 350, std::nullopt},
      {1000, 350, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(edge_at(c.x, c.y, w, h), c.edge);
  }
}

TEST(file_drop, LocalPathsOfDroppedUris) {
  // The array ends with a null pointer, which is how its length is known. The https address names
  // no local file and is left out, without disturbing the order of the others.
  gchar* uris[] = {const_cast<gchar*>("file:///home/u/My%20Clip%20%231.mp4"),
                   const_cast<gchar*>("https://example.com/a.mp4"),
                   const_cast<gchar*>("file:///tmp/%C3%A9t%C3%A9.mkv"), nullptr};
  EXPECT_EQ(local_paths_of(uris),
            (std::vector<std::string>{"/home/u/My Clip #1.mp4", "/tmp/\xC3\xA9t\xC3\xA9.mkv"}));
  // A null array counts as an empty drop.
  EXPECT_TRUE(local_paths_of(nullptr).empty());
}

// A path that is not UTF-8 cannot reach the page's Unicode texts and come back unchanged: such
// a file is refused and named as GLib displays it; the others go on as they are.
TEST(file_drop, PathsThatAreNotUtf8AreRefusedByTheirDisplayNames) {
  // U+FFFD in UTF-8. GLib puts one in for each invalid byte here, so %FF%FE gives two and %E9
  // gives one.
  const std::string kReplacement = "\xEF\xBF\xBD";
  gchar* uris[] = {const_cast<gchar*>("file:///d/plain.mp4"),
                   const_cast<gchar*>("file:///d/bad%FF%FEname.mp4"),
                   const_cast<gchar*>("file:///d/caf%E9.mp4"),
                   const_cast<gchar*>("file:///m%E9dia/clip.mp4"),
                   const_cast<gchar*>("file:///d/%C3%A9t%C3%A9.mkv"),
                   nullptr};
  // The whole path is judged, not just the file name: /m%E9dia/clip.mp4 is refused for its folder.
  // Both lists keep the order of the drop.
  EXPECT_EQ(page_files_json(page_files(local_paths_of(uris))),
            (json{{"paths", {"/d/plain.mp4", "/d/\xC3\xA9t\xC3\xA9.mkv"}},
                  {"refused",
                   {"/d/bad" + kReplacement + kReplacement + "name.mp4",
                    "/d/caf" + kReplacement + ".mp4", "/m" + kReplacement + "dia/clip.mp4"}}}));
  // Both keys stay present with empty arrays when nothing was dropped; a default json value would
  // be null instead.
  EXPECT_EQ(page_files_json(page_files({})),
            (json{{"paths", json::array()}, {"refused", json::array()}}));
}

}  // namespace
}  // namespace zc::shell
