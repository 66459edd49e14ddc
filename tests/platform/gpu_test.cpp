/*
 * Checks has_render_node on temporary folders filled with ordinary files, so the names alone
 * decide the answer.
 */
#include "platform/gpu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "support/temp_dir.h"

namespace zc::platform {
namespace {

TEST(gpu, RenderNodeAmongTheGraphicsDevices) {
  struct Case {
    const char* what;
    std::vector<const char*> devices;
    bool render_node;
  };
  // The number after renderD does not matter, but the name has to start with it: by-renderD does
  // not count.
  const Case cases[] = {
      {"a GPU", {"card0", "renderD128"}, true},
      {"a second GPU only", {"card1", "renderD129"}, true},
      {"a display device without a render node", {"card0"}, false},
      {"no graphics device", {}, false},
      {"a name that only holds the word", {"by-renderD"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    for (const char* name : c.devices) {
      std::ofstream(dir.path() / name).put('\0');
    }
    EXPECT_EQ(has_render_node(dir.path()), c.render_node);
  }
}

TEST(gpu, NoFolderOfGraphicsDevices) {
  // The dri folder is never created; a missing folder must answer false.
  test::TempDir dir;
  EXPECT_FALSE(has_render_node(dir.path() / "dri"));
}

}  // namespace
}  // namespace zc::platform
