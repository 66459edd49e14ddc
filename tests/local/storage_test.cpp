/*
 * Runs storage_get and storage_set against real files in a temporary work folder that
 * TAURI_APP_WORK_DIR names. Tests put bytes at data/app_state.json by hand, then compare what a
 * read answers, what a write leaves on disk and how often the log warns. The later tests break the
 * write on purpose, with a missing variable, a blocked path, a planted link or a killed writer,
 * and check what is left behind.
 */
#include "local/storage.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/helper_programs.h"
#include "support/kill_during.h"
#include "support/planted_links.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_log.h"
#include "support/text_count.h"
#include "support/zip_builder.h"

namespace zc {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWarning = "Ignoring unreadable app state file: ";

// Members are built in the order they stand: tmp has to come before file, whose initializer calls
// tmp.path().
struct WorkDir {
  test::TempDir tmp;
  test::ScopedEnv env;
  fs::path file = tmp.path() / "data" / "app_state.json";
  WorkDir() { env.set("TAURI_APP_WORK_DIR", tmp.path().string()); }
  // Creates the data folder on demand. The constructor does not, so in a test that never calls
  // write, storage_set has to make the folder itself.
  void write(const std::string& bytes) {
    fs::create_directories(file.parent_path());
    test::write_file(file.string(), bytes);
  }
};

TEST(storage, reads_a_key_by_the_file_rules) {
  test::test_log_file();
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: no file
    std::optional<std::string> value;
    bool warns;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt, false},
      {"the key", R"({"a":"1","k":"v"})", "v", false},
      {"the later of a repeated key", R"({"k":"first","k":"second"})", "second", false},
      {"an absent key", R"({"a":"1"})", std::nullopt, false},
      {"white space around the object", " \n{\"k\" : \"v\"}\r\n", "v", false},
      {"a numeric value", R"({"a":5,"k":"v"})", std::nullopt, true},
      {"an empty file", "", std::nullopt, true},
      {"not an object", R"(["k","v"])", std::nullopt, true},
      {"trailing characters", R"({"k":"v"} x)", std::nullopt, true},
      {"a byte-order mark", "\xEF\xBB\xBF{\"k\":\"v\"}", std::nullopt, true},
      {"bytes that are not UTF-8", "{\"k\":\"\xff\"}", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir work;
    // Without content not even the data folder exists, and that is no reason to warn; an empty
    // string makes an empty file, which is.
    if (c.content) {
      work.write(*c.content);
    }
    // The log still holds the warnings of earlier cases, so only the growth in the count belongs
    // to this one.
    std::size_t before = test::count_of(test::read_test_log(), kWarning);
    EXPECT_EQ(storage_get("k"), c.value);
    EXPECT_EQ(test::count_of(test::read_test_log(), kWarning) - before, c.warns ? 1u : 0u);
  }
}

TEST(storage, sees_changes_made_by_hand) {
  WorkDir work;
  // The two texts differ in one letter and have the same length, so a value kept from the first
  // read, or a cache checked by file size alone, would fail here.
  work.write(R"({"feature_usage_opt_out":"true"})");
  EXPECT_EQ(storage_get("feature_usage_opt_out"), "true");
  work.write(R"({"feature_usage_opt_out":"True"})");
  EXPECT_EQ(storage_get("feature_usage_opt_out"), "True");
  fs::remove(work.file);
  EXPECT_EQ(storage_get("feature_usage_opt_out"), std::nullopt);
}

TEST(storage, writes_every_key_sorted_and_indented) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {"keys in byte order, one per line", R"({"b":"2","a":"1"})",
       "{\n  \"a\": \"1\",\n  \"b\": \"2\",\n  \"c\": \"d\\u00e9 \\\"q\\\"\\n\"\n}"},
      {"a new file", std::nullopt, "{\n  \"c\": \"d\\u00e9 \\\"q\\\"\\n\"\n}"},
      {"an unreadable file is replaced", R"({"a":1})", "{\n  \"c\": \"d\\u00e9 \\\"q\\\"\\n\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir work;
    if (c.before) {
      work.write(*c.before);
    }
    // The value holds a two-byte UTF-8 letter, quotes and a line break. In the case with the
    // unreadable file, its key "a" is dropped rather than merged.
    ASSERT_TRUE(storage_set("c", "d\xc3\xa9 \"q\"\n").ok());
    // Non-ASCII characters are written as UTF-8, not escaped.
    std::string expected = c.after;
    expected.replace(expected.find("\\u00e9"), 6, "\xc3\xa9");
    EXPECT_EQ(test::read_file_text(work.file), expected);
    EXPECT_EQ(storage_get("c"), "d\xc3\xa9 \"q\"\n");
  }
}

TEST(storage, write_failures_leave_the_file_as_it_was) {
  {
    test::ScopedEnv env;
    env.set("TAURI_APP_WORK_DIR", std::nullopt);
    // Without the variable a read just answers nothing, while the write below has to name the
    // reason.
    EXPECT_EQ(storage_get("k"), std::nullopt);
    Status status = storage_set("k", "v");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "TAURI_APP_WORK_DIR is not set");
  }
  {
    WorkDir work;
    test::write_file((work.tmp.path() / "data").string(), "a file where the folder belongs");
    Status status = storage_set("k", "v");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Not a directory");
  }
  {
    WorkDir work;
    // A folder that is not empty takes the state file's own name, so the write fails only when the
    // finished temporary file is to take its place. That is why the complete new text is still
    // found under the .tmp name.
    fs::create_directories(work.file / "occupied");
    Status status = storage_set("k", "v");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Is a directory");
    EXPECT_EQ(test::read_file_text(work.tmp.path() / "data" / "app_state.json.tmp"),
              "{\n  \"k\": \"v\"\n}");
  }
}

// A link planted at the temporary name is replaced, not written through.
TEST(storage, a_link_at_the_temporary_name_is_left_alone) {
  WorkDir work;
  // Counts up on each run of the lambda, so a value left by an earlier run cannot pass for the one
  // just written.
  int written = 0;
  test::expect_links_left_alone(work.file.parent_path() / "app_state.json.tmp", [&] {
    ASSERT_TRUE(storage_set("k", std::to_string(++written)));
    EXPECT_EQ(storage_get("k"), std::to_string(written));
  });
}

TEST(storage, a_killed_writer_never_leaves_a_broken_file) {
  WorkDir work;
  // Makes the text long enough that a partial write would show: a cut file either fails to parse
  // and gives no value, or lacks the full tail.
  const std::string filler(100000, 'x');
  // The number in front tells the writes apart, but the check looks only at the tail, because
  // after a kill either the old or the new value is right.
  test::kill_at_every_step([&](int i) { (void)storage_set("k", std::to_string(i) + filler); },
                           [&] {
                             auto value = storage_get("k");
                             ASSERT_TRUE(value.has_value());
                             EXPECT_TRUE(value->ends_with(filler));
                           });
}

}  // namespace
}  // namespace zc
