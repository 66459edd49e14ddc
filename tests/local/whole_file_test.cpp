/*
 * Checks how whole files are read and replaced at the edges: a write that runs out of room and a
 * file one byte past kMaxLocalFileBytes. A lowered process limit on file size plays the full disk,
 * and generated JSON of an exact length probes the bound. The same two edges are then tried
 * through StatsStore and through storage_get and storage_set, which must keep their data or start
 * afresh.
 */
#include "local/whole_file.h"

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "local/storage.h"
#include "service/telemetry.h"
#include "support/helper_programs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_log.h"
#include "support/text_count.h"
#include "support/zip_builder.h"

namespace zc {
namespace {

namespace fs = std::filesystem;

// Files may grow to `bytes` while it lives: writes past that fail as on a full disk.
class FileSizeLimit {
 public:
  // Lowers only the soft limit; the hard one stays, so an ordinary process may raise the soft one
  // again. The limit holds for the whole process, so keep the object's life short.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG instead, and
    // it must be ignored before the limit drops.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  // Undone in reverse: were the signal's action restored first, a write past the limit could still
  // end the process.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

// A JSON array of empty objects of exactly `bytes` bytes, written without holding it whole.
void write_empty_objects(const fs::path& file, std::uint64_t bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::string block;
  for (int i = 0; i < 16384; ++i) {
    block += "{},";
  }
  out << '[';
  std::uint64_t written = 1;
  // Keeps 3 bytes free for the closing "{}" and "]". The last "{}" also follows the block's
  // trailing comma, which would otherwise make the array invalid.
  while (written + block.size() + 3 <= bytes) {
    out << block;
    written += block.size();
  }
  // Spaces fill up to the exact size. For 10 bytes no block fits, written is 1, and "[", "{}", 6
  // spaces and "]" make 10. With bytes below 4 the subtraction would wrap around.
  out << "{}" << std::string(bytes - written - 3, ' ') << ']';
}

TEST(whole_file, a_failed_write_leaves_no_temporary_file) {
  test::TempDir dir;
  fs::path target = dir.path() / "state.json";
  test::write_file(target.string(), "{\"kept\":true}");
  Status written = [&] {
    // Lives only inside the lambda, so the limit is lifted again before the checks below run.
    FileSizeLimit limit(64);
    return replace_json_file(target, std::string(1000, ' '));
  }();
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "File too large");
  EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(test::read_file_text(target), "{\"kept\":true}");
}

// A statistics save on a full disk: the counters stay in memory, no partial file is left.
TEST(whole_file, a_statistics_save_on_a_full_disk_leaves_no_temporary_file) {
  test::TempDir dir;
  fs::path file = dir.path() / "data" / "telemetry.json";
  StatsStore store([&] { return std::optional<fs::path>(file); },
                   [] { return std::chrono::system_clock::now(); });
  // Saved without a limit, so that the file exists and its size can set the limit below.
  store.count_usage("video", "generate", true);
  {
    // Leaves 8 bytes beyond the present file, too few for the entries added in the loop.
    FileSizeLimit limit(test::read_file_text(file).size() + 8);
    for (int i = 0; i < 20; ++i) {
      store.count_usage("encoder", fmt::format("encoder number {}", i), true);
    }
  }
  EXPECT_EQ(test::folder_names(file.parent_path()), std::vector<std::string>{"telemetry.json"});
  // The first count plus 20 encoder names, each different and so an entry of its own: 1 + 20 = 21.
  EXPECT_EQ(store.take_usage_batch().size(), 21u);
}

TEST(whole_file, a_file_past_the_bound_counts_as_unreadable) {
  test::TempDir dir;
  fs::path within = dir.path() / "within.json";
  write_empty_objects(within, kMaxLocalFileBytes);
  fs::path past = dir.path() / "past.json";
  write_empty_objects(past, kMaxLocalFileBytes + 1);
  // Makes sure the generator hit both sizes, or the bound would not be what is tested.
  ASSERT_EQ(fs::file_size(within), kMaxLocalFileBytes);
  ASSERT_EQ(fs::file_size(past), kMaxLocalFileBytes + 1);

  auto read = read_whole_file(within);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->size(), kMaxLocalFileBytes);
  test::test_log_file();
  auto refused = read_whole_file(past);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), fmt::format("File is larger than {} bytes", kMaxLocalFileBytes));
  // The message names a path in this test's own folder, so no count from before is needed.
  EXPECT_EQ(
      test::count_of(test::read_test_log(), fmt::format("Ignoring {}: it is larger than {} bytes",
                                                        past.string(), kMaxLocalFileBytes)),
      1u);
}

// An application-state file past the bound reads as a missing one, however well formed, and
// a write replaces it.
TEST(whole_file, an_app_state_file_past_the_bound_is_replaced_by_the_next_write) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("TAURI_APP_WORK_DIR", dir.path().string());
  fs::path file = dir.path() / "data" / "app_state.json";
  fs::create_directories(file.parent_path());
  // The padding alone is as long as the bound; the 18 characters around it take the file past.
  test::write_file(file.string(),
                   R"({"k":"v","pad":")" + std::string(kMaxLocalFileBytes, 'p') + "\"}");
  EXPECT_EQ(storage_get("k"), std::nullopt);
  ASSERT_TRUE(storage_set("other", "w").ok());
  std::string text = test::read_file_text(file);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not the huge text.
  EXPECT_TRUE(text == "{\n  \"other\": \"w\"\n}") << text.size() << " bytes";
}

}  // namespace
}  // namespace zc
