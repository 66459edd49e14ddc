#include "platform/staged_file.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/helper_programs.h"
#include "support/temp_dir.h"

namespace zc {
namespace {

// Two writers of one target at once each get a file of their own beside it; the one that
// finishes last takes the target's place, and a dropped one leaves nothing behind.
TEST(staged_file, writers_of_one_target_do_not_share_a_file) {
  test::TempDir dir;
  auto target = dir.path() / "out.zip";
  std::ofstream(target) << "earlier";
  auto first = platform::StagedFile::create(target);
  auto second = platform::StagedFile::create(target);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->path(), second->path());
  EXPECT_EQ(first->path().parent_path(), dir.path());
  EXPECT_TRUE(first->path().filename().string().starts_with(".out.zip."));
  EXPECT_EQ(first->write("first"), 0);
  EXPECT_EQ(second->write("second"), 0);
  EXPECT_EQ(test::read_file_text(target), "earlier");

  EXPECT_EQ(second->finish(), 0);
  EXPECT_EQ(second->replace_target(), 0);
  auto dropped = first->path();
  { auto gone = std::move(first).value(); }
  EXPECT_FALSE(std::filesystem::exists(dropped));
  EXPECT_EQ(test::read_file_text(target), "second");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  auto missing = platform::StagedFile::create(dir.path() / "no" / "out.zip");
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace zc
