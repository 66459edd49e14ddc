/*
 * Checks how the end of a log file is read and which file of a folder is chosen for it. The tests
 * build real files, folders, FIFOs and links in temporary folders, set their modification times,
 * and compare the returned text. They go from reading one file, through choosing the newest entry
 * of a folder, to finding that folder through an environment variable. std::nullopt stands for no
 * text to give, which is distinct from the empty string of an empty file.
 */
#include "local/log_tail.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zc {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kBad = "\xEF\xBF\xBD";

void write_file(const fs::path& path, std::string_view text) {
  // The temporary stream is closed at the end of the statement, so the text is on file before a
  // test reads it or sets its time. Opening truncates, which lets the cases reuse one path.
  std::ofstream(path, std::ios::binary) << text;
}

void set_age(const fs::path& path, int seconds_ago) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(log_tail, cuts_the_tail_and_drops_its_partial_first_line) {
  const std::size_t n = kLogTailBytes;
  // 11 + (n - 11) = n bytes: nothing is cut off, so the first line is whole and stays.
  std::string exact = "first line\n" + std::string(n - 11, 'x');
  // The cut takes only the "0"; the rest of that line, "123456789" and its line feed, is dropped,
  // which leaves the n - 10 letters.
  std::string one_more = "0123456789\n" + std::string(n - 10, 'y');  // n + 1 bytes
  // Of the n + 1 bytes the tail keeps the last n, starting with the stray bytes 82 and AC. Each
  // becomes its own three-byte kBad, so the result has n + 4 bytes: the limit applies before the
  // replacement.
  std::string cut_char = "\xE2\x82\xAC" + std::string(n - 2, 'z');   // the cut falls in the €
  struct Case {
    std::string name, content, tail;
  } cases[] = {
      {"exactly the tail size", exact, exact},
      {"one byte longer", one_more, std::string(n - 10, 'y')},
      {"a tail without a line feed", std::string(100, 'a') + std::string(n, 'b'),
       std::string(n, 'b')},
      {"a character cut in two at the start", cut_char,
       std::string(kBad) + std::string(kBad) + std::string(n - 2, 'z')},
      {"invalid bytes inside", "ok \xFF\xFE end\n",
       "ok " + std::string(kBad) + std::string(kBad) + " end\n"},
      {"empty file", "", ""},
      {"short file keeps its first line", "a\nb\n", "a\nb\n"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.path() / "app.log", c.content);
    EXPECT_EQ(read_file_tail(dir.path() / "app.log"), c.tail);
  }
  EXPECT_EQ(read_file_tail(dir.path() / "missing.log"), std::nullopt);
}

TEST(log_tail, takes_the_newest_log_file) {
  enum class Kind { file, folder, fifo };
  struct Entry {
    std::string name;
    int age;  // seconds
    Kind kind = Kind::file;
  };
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::optional<std::string> tail;  // the content of the chosen file
  } cases[] = {
      {"newer file with an upper-case extension", {{"a.log", 20}, {"b.LOG", 10}}, "b.LOG"},
      {"other names are never chosen",
       {{"a.log", 50}, {"app.log.1", 1}, {"notes.txt", 1}, {".log", 1}, {"log", 1}, {"x.logs", 1}},
       "a.log"},
      {"newest log entry is a folder", {{"a.log", 50}, {"dir.log", 1, Kind::folder}}, std::nullopt},
      // Opening a FIFO for reading would wait for a writer.
      {"newest log entry is a FIFO", {{"a.log", 50}, {"pipe.log", 1, Kind::fifo}}, std::nullopt},
      {"no log file", {{"notes.txt", 1}}, std::nullopt},
      {"empty folder", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    for (const auto& e : c.entries) {
      auto path = dir.path() / e.name;
      switch (e.kind) {
        case Kind::file:
          // The content is the file's own name, so the returned tail tells which file was chosen.
          write_file(path, e.name);
          break;
        case Kind::folder:
          fs::create_directory(path);
          break;
        case Kind::fifo:
          ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
          break;
      }
      // This comes after the entry is made, since writing would set the time anew.
      set_age(path, e.age);
    }
    EXPECT_EQ(read_log_tail_in(dir.path()), c.tail);
  }
  test::TempDir none;
  EXPECT_EQ(read_log_tail_in(none.path() / "logs"), std::nullopt);
}

// Reading a device would never end (or end empty); the newest entry decides all the same.
TEST(log_tail, a_device_is_not_read) {
  test::TempDir dir;
  write_file(dir.path() / "a.log", "a.log");
  // The time of a link is read from its target, so a.log is dated an hour before the device to
  // make null.log the newest entry.
  fs::last_write_time(dir.path() / "a.log",
                      fs::last_write_time("/dev/null") - std::chrono::hours(1));
  fs::create_symlink("/dev/null", dir.path() / "null.log");
  EXPECT_EQ(read_log_tail_in(dir.path()), std::nullopt);
}

TEST(log_tail, files_of_the_same_age_go_by_listing_order) {
  test::TempDir dir;
  // Taken once for the three files: set_age reads the clock at each call and would give them
  // different times.
  auto when = fs::file_time_type::clock::now() - std::chrono::seconds(5);
  for (const char* name : {"one.log", "two.log", "three.log"}) {
    write_file(dir.path() / name, name);
    fs::last_write_time(dir.path() / name, when);
  }
  // The listing order is unspecified, so the test lists the folder itself; on equal times the last
  // one listed wins.
  std::string last_listed;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    last_listed = entry.path().filename().string();
  }
  EXPECT_EQ(read_log_tail_in(dir.path()), last_listed);
}

TEST(log_tail, finds_the_logs_of_the_work_folder) {
  test::TempDir work;
  fs::create_directory(work.path() / "logs");
  write_file(work.path() / "logs" / "zephyr-cast_rCURRENT.log", "line one\nline two\n");
  struct Case {
    std::string name;
    std::optional<std::string> work_dir;
    std::optional<std::string> tail;
  } cases[] = {
      {"set", work.path().string(), "line one\nline two\n"},
      {"unset", std::nullopt, std::nullopt},
      {"not UTF-8", work.path().string() + "\xFF", std::nullopt},
      {"without a logs folder", (work.path() / "logs").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.work_dir) {
      setenv("TAURI_APP_WORK_DIR", c.work_dir->c_str(), 1);
    } else {
      unsetenv("TAURI_APP_WORK_DIR");
    }
    EXPECT_EQ(read_latest_log_tail(), c.tail);
  }
  // The environment belongs to the whole process, so the variable must not outlast this test.
  unsetenv("TAURI_APP_WORK_DIR");
}

}  // namespace
}  // namespace zc
