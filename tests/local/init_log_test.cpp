#include "local/init_log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "local/log_file.h"
#include "support/descriptors_out.h"
#include "support/eventually.h"
#include "support/fresh_process.h"
#include "support/helper_programs.h"
#include "support/normal_user.h"
#include "support/planted_links.h"
#include "support/temp_dir.h"
#include "support/test_log.h"
#include "support/text_count.h"

namespace zc {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::init_log";

using std::chrono::system_clock;

system_clock::time_point utc_time(int mon, int day, int h, int m, int s, int micros) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

TEST(init_log, line_format) {
  setenv("TZ", "UTC", 1);
  tzset();
  const auto t = utc_time(3, 7, 14, 5, 9, 123456);
  struct Case {
    LogLevel level;
    std::optional<std::string_view> path;
    std::optional<std::uint32_t> line;
    std::string_view message;
    std::string expected;
  } cases[] = {
      {LogLevel::warn, "frontend", 0, "hello", "[03-07 14:05:09.123456] WARN [frontend:0] hello"},
      {LogLevel::error, "/src/zc/storage.cpp", 42, "x",
       "[03-07 14:05:09.123456] ERROR [storage.cpp:42] x"},
      {LogLevel::info, "C:\\src\\zc\\storage.cpp", 42, "x",
       "[03-07 14:05:09.123456] INFO [storage.cpp:42] x"},
      {LogLevel::debug, "src/a\\b/c.cpp", 1, "x", "[03-07 14:05:09.123456] DEBUG [c.cpp:1] x"},
      {LogLevel::trace, std::nullopt, std::nullopt, "x",
       "[03-07 14:05:09.123456] TRACE [<unnamed>:0] x"},
      {LogLevel::info, "main.cpp", std::nullopt, "two\nlines",
       "[03-07 14:05:09.123456] INFO [main.cpp:0] two\nlines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_log_line(t, c.level, c.path, c.line, c.message), c.expected);
  }
  // Microseconds keep their leading zeros; single-digit fields are padded.
  EXPECT_EQ(format_log_line(utc_time(1, 2, 3, 4, 5, 7), LogLevel::info, "f", 1, "m"),
            "[01-02 03:04:05.000007] INFO [f:1] m");
}

TEST(init_log, rotates_only_after_the_limit_is_exceeded) {
  test::TempDir dir;
  auto current = dir.path() / "prog_rCURRENT.log";
  std::ofstream(current) << std::string(kLogRotateBytes, 'x');

  RotatingLogFile log(dir.path(), "prog", kLogRotateBytes, kLogKeptFiles);
  log.write("at the limit\n");
  EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{"prog_rCURRENT.log"});
  EXPECT_EQ(std::filesystem::file_size(current), kLogRotateBytes + 13);

  log.write("after the limit\n");
  auto names = test::folder_names(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(test::read_file_text(current), "after the limit\n");
  std::string rotated = *names.begin() == "prog_rCURRENT.log" ? *names.rbegin() : *names.begin();
  // prog_r%Y-%m-%d_%H-%M-%S.log
  EXPECT_EQ(rotated.size(), std::string("prog_r2026-12-15_03-40-00.log").size()) << rotated;
  EXPECT_TRUE(rotated.starts_with("prog_r2") && rotated.ends_with(".log")) << rotated;
  EXPECT_TRUE(test::read_file_text(dir.path() / rotated).ends_with("at the limit\n"));
}

// A symbolic link planted at the current file's name is replaced by a new file, not written
// through. (A hard link is the user's own file under a second name: see below.)
TEST(init_log, a_link_at_the_current_file_is_left_alone) {
  test::TempDir dir;
  auto current = dir.path() / "prog_rCURRENT.log";
  test::expect_links_left_alone(
      current,
      [&] {
        RotatingLogFile log(dir.path(), "prog", kLogRotateBytes, kLogKeptFiles);
        log.write("a line\n");
        EXPECT_EQ(test::read_file_text(current), "a line\n");
      },
      test::PlantedLinks::symbolic);
}

// A regular file of ours at the current name is the log: kept when it has a second name, and
// kept when it cannot be opened (the start then fails).
TEST(init_log, our_own_current_file_is_never_replaced) {
  test::TempDir dir;
  auto current = dir.path() / "prog_rCURRENT.log";
  {
    SCOPED_TRACE("a second hard link");
    std::ofstream(current) << "earlier\n";
    std::filesystem::create_hard_link(current, dir.path() / "backup");
    RotatingLogFile log(dir.path(), "prog", kLogRotateBytes, kLogKeptFiles);
    log.write("a line\n");
    EXPECT_EQ(test::read_file_text(current), "earlier\na line\n");
    EXPECT_EQ(test::read_file_text(dir.path() / "backup"), "earlier\na line\n");
    std::filesystem::remove(dir.path() / "backup");
  }
#if !defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks read memory through a pipe of their own, which cannot be
  // made while the process has no descriptor left.
  {
    SCOPED_TRACE("no descriptor left at the start");
    testing::internal::CaptureStderr();
    bool thrown = false;
    {
      test::DescriptorsOut out(0);
      ASSERT_TRUE(out.out());
      try {
        RotatingLogFile log(dir.path(), "prog", kLogRotateBytes, kLogKeptFiles);
      } catch (const std::system_error& e) {
        thrown = e.code() == std::errc::too_many_files_open;
      }
    }
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(thrown);
    EXPECT_EQ(test::read_file_text(current), "earlier\na line\n");
  }
#endif
}

// A user's own current file that the user may not write (mode 0400) does not stop the start:
// it is kept as a rotated file and the log goes on in a new one, or, when it cannot be set
// aside, on standard error; the log says why. Run as a normal user: root writes any file.
TEST(init_log, an_own_current_file_that_cannot_be_written_does_not_stop_the_start) {
  using test::kNormalUser;
  struct Row {
    const char* name;
    bool folder_is_ours;  // else the folder is root's and cannot take a new file
  } rows[] = {{"kept as a rotated file", true}, {"logging to standard error", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.folder_is_ours && geteuid() != 0) {
      continue;  // a folder of another user that holds a file of ours needs root to set up
    }
    test::in_fresh_process([&] {
      test::TempDir work;
      auto logs = work.path() / "logs";
      auto current = logs / (executable_stem() + "_rCURRENT.log");
      std::filesystem::create_directories(logs);
      std::ofstream(current) << "earlier\n";
      ASSERT_EQ(chmod(current.c_str(), 0400), 0);
      if (geteuid() == 0) {
        ASSERT_EQ(chown(current.c_str(), kNormalUser, kNormalUser), 0);
        if (row.folder_is_ours) {
          ASSERT_EQ(chown(logs.c_str(), kNormalUser, kNormalUser), 0);
        }
        ASSERT_EQ(chmod(logs.c_str(), row.folder_is_ours ? 0700 : 0755), 0);
        ASSERT_EQ(chmod(work.path().c_str(), 0755), 0);
      }
      test::AsNormalUser as_normal_user;
      ASSERT_NE(geteuid(), 0u);
      testing::internal::CaptureStderr();
      try {
        init_logging(work.path().string());
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      LOG_INFO("a line after the start");
      std::string err = testing::internal::GetCapturedStderr();
      if (!row.folder_is_ours) {
        EXPECT_EQ(test::read_file_text(current), "earlier\n");
        EXPECT_EQ(test::folder_names(logs).size(), 1u);
        EXPECT_NE(err.find("Permission denied); logging to standard error"), std::string::npos)
            << err;
        EXPECT_NE(err.find("] INFO ["), std::string::npos) << err;
        EXPECT_NE(err.find("a line after the start"), std::string::npos) << err;
        return;
      }
      auto names = test::folder_names(logs);
      ASSERT_EQ(names.size(), 2u);
      std::string kept = *names.begin() == current.filename() ? *names.rbegin() : *names.begin();
      EXPECT_TRUE(kept.starts_with(executable_stem() + "_r2")) << kept;
      EXPECT_EQ(test::read_file_text(logs / kept), "earlier\n");
      std::string text = test::read_file_text(current);
      std::string why = test::log_line_with(text, "could not be opened (Permission denied)");
      EXPECT_NE(why.find("] WARN ["), std::string::npos) << text;
      EXPECT_NE(why.find("it is kept as " + kept), std::string::npos) << text;
      EXPECT_NE(test::log_line_with(text, "a line after the start"), "") << text;
      EXPECT_NE(err.find("could not be opened (Permission denied)"), std::string::npos) << err;
    });
  }
}

// The folder and its files are the user's alone, also when an earlier run left them open to
// others, and writable by the user whatever the umask.
TEST(init_log, the_folder_and_its_files_are_private) {
  struct Row {
    mode_t umask;
    bool earlier;
  } rows[] = {{0, false}, {0, true}, {0277, false}, {0277, true}, {0077, false}};
  for (const Row& row : rows) {
    const bool earlier = row.earlier;
    SCOPED_TRACE(fmt::format("umask {:04o}, {}", row.umask,
                             earlier ? "left open by an earlier run" : "made afresh"));
    mode_t umask_before = ::umask(row.umask);
    test::TempDir root;
    auto dir = root.path() / "logs";
    auto current = dir / "prog_rCURRENT.log";
    if (earlier) {
      std::filesystem::create_directory(dir);
      ::chmod(dir.c_str(), 0755);
      std::ofstream(current) << "earlier\n";
      ::chmod(current.c_str(), 0644);
    }
    RotatingLogFile log(dir, "prog", 4, kLogKeptFiles);
    log.write("one\n");
    log.write("two\n");
    auto mode = [](const std::filesystem::path& p) {
      struct stat st {};
      EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
      return st.st_mode & 07777;
    };
    ::umask(umask_before);
    EXPECT_EQ(mode(dir), 0700u);
    for (const auto& name : test::folder_names(dir)) {
      EXPECT_EQ(mode(dir / name), 0600u) << name;
    }
  }
}

// Starts that each find their current file unwritable set each one aside, but keep no more
// rotated files than a rotation does. Run as a normal user: root writes any file.
TEST(init_log, files_set_aside_at_the_start_count_against_the_kept_files) {
  // One more set aside than are kept; more could take a name that a deletion freed.
  constexpr int kStarts = static_cast<int>(kLogKeptFiles) + 2;
  test::in_fresh_process([] {
    test::TempDir work;
    auto logs = work.path() / "logs";
    std::filesystem::create_directories(logs);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(logs.c_str(), test::kNormalUser, test::kNormalUser), 0);
      ASSERT_EQ(chmod(work.path().c_str(), 0755), 0);
    }
    test::AsNormalUser as_normal_user;
    ASSERT_NE(geteuid(), 0u);
    testing::internal::CaptureStderr();
    std::filesystem::path current;
    for (int start = 0; start < kStarts; ++start) {
      RotatingLogFile log(logs, "prog", kLogRotateBytes, kLogKeptFiles);
      log.write(fmt::format("start {}\n", start));
      current = log.current_path();
      ASSERT_EQ(chmod(current.c_str(), 0400), 0);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(test::count_of(err, "could not be opened (Permission denied); it is kept as "),
              static_cast<std::size_t>(kStarts - 1))
        << err;
    EXPECT_TRUE(test::eventually([&] {
      return test::folder_names(logs).size() == 1 + kLogKeptFiles;
    })) << test::folder_names(logs).size()
        << " files";
    std::set<std::string> contents;
    for (const auto& name : test::folder_names(logs)) {
      if (logs / name != current) {
        contents.insert(test::read_file_text(logs / name));
      }
    }
    EXPECT_EQ(contents, (std::set<std::string>{"start 1\n", "start 2\n", "start 3\n"}));
    EXPECT_EQ(test::read_file_text(current), fmt::format("start {}\n", kStarts - 1));
  });
}

// A FIFO at the current file's name, read or not, is replaced by a new file: the start does
// not wait for a reader and no line goes into the FIFO.
TEST(init_log, a_fifo_at_the_current_file_is_replaced) {
  for (bool read : {false, true}) {
    SCOPED_TRACE(read ? "a FIFO being read" : "a FIFO nobody reads");
    test::TempDir dir;
    auto current = dir.path() / "prog_rCURRENT.log";
    ASSERT_EQ(mkfifo(current.c_str(), 0600), 0);
    int reader = read ? open(current.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    auto started = std::async(std::launch::async, [&] {
      RotatingLogFile log(dir.path(), "prog", kLogRotateBytes, kLogKeptFiles);
      log.write("a line\n");
    });
    bool ended = started.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended) {
      // A reader lets the waiting open go on, so that the test ends.
      reader = open(current.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    started.get();
    char got[16];
    ssize_t into_fifo = reader >= 0 ? ::read(reader, got, sizeof got) : -1;
    if (reader >= 0) {
      close(reader);
    }
    EXPECT_TRUE(ended) << "the start waited for a reader of the FIFO";
    EXPECT_LE(into_fifo, 0) << "a line went into the FIFO";
    ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(current)));
    EXPECT_EQ(test::read_file_text(current), "a line\n");
  }
}

TEST(init_log, keeps_the_three_newest_rotated_files) {
  test::TempDir dir;
  RotatingLogFile log(dir.path(), "prog", 4, kLogKeptFiles);
  // Each line exceeds the limit, so every following line starts a new file.
  for (int i = 0; i <= 4; ++i) {
    log.write("line " + std::to_string(i) + "\n");
  }
  // Surplus files are deleted in the background.
  std::vector<std::string> names;
  for (int waited = 0; waited < 500; ++waited) {
    names = test::folder_names(dir.path());
    if (names.size() == 4) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(names.size(), 4u);
  std::set<std::string> contents;
  for (const auto& n : names) {
    contents.insert(test::read_file_text(dir.path() / n));
  }
  EXPECT_EQ(contents, (std::set<std::string>{"line 1\n", "line 2\n", "line 3\n", "line 4\n"}));
  EXPECT_EQ(test::read_file_text(log.current_path()), "line 4\n");
}

TEST(init_log, a_failed_rotation_is_tried_again_once_a_minute) {
  test::TempDir dir;
  // The current name takes the longest name a folder holds; the rotated name, 12 bytes longer,
  // cannot be made.
  const std::string stem(255 - std::string("_rCURRENT.log").size(), 'p');
  auto now = std::chrono::steady_clock::time_point{};
  RotatingLogFile log(dir.path(), stem, 4, kLogKeptFiles, [&] { return now; });
  std::string expected;
  auto write = [&](int count) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < count; ++i) {
      std::string line = "line " + std::to_string(expected.size()) + "\n";
      log.write(line);
      expected += line;
    }
    return testing::internal::GetCapturedStderr();
  };
  struct Step {
    std::chrono::seconds later;
    std::size_t warnings;
  } steps[] = {{std::chrono::seconds(0), 1},
               {std::chrono::seconds(59), 0},
               {std::chrono::seconds(1), 1},
               {std::chrono::seconds(30), 0},
               {std::chrono::seconds(30), 1}};
  for (const auto& step : steps) {
    now += step.later;
    std::string err = write(50);
    EXPECT_EQ(test::count_of(err, "log: cannot rotate"), step.warnings)
        << step.later.count() << " s later: " << err;
  }
  // Every line stays in the current file, nothing else appears in the folder.
  EXPECT_EQ(test::read_file_text(log.current_path()), expected);
  EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{stem + "_rCURRENT.log"});
}

TEST(init_log, file_log_levels_append_and_error_copy) {
  test::test_log_file();
  testing::internal::CaptureStderr();
  LOG_INFO("info line {}", 1);
  LOG_DEBUG("debug line {}", 2);
  ZC_LOG(LogLevel::trace, kLogTarget, "trace line");
  LOG_WARN("warn line");
  LOG_ERROR("error line {}", 3);
  std::string err = testing::internal::GetCapturedStderr();

  std::string text = test::read_test_log();
  EXPECT_TRUE(text.starts_with(test::kPreStartMarker)) << "the current file was not continued";
  EXPECT_NE(text.find("] INFO [init_log_test.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("info line 1\n"), std::string::npos);
  EXPECT_NE(text.find("] WARN [init_log_test.cpp:"), std::string::npos);
  EXPECT_EQ(text.find("debug line"), std::string::npos);
  EXPECT_EQ(text.find("trace line"), std::string::npos);

  // The error line, formatted identically, and nothing else goes to standard error.
  auto pos = text.find("error line 3\n");
  ASSERT_NE(pos, std::string::npos);
  auto start = text.rfind('\n', pos) + 1;
  EXPECT_EQ(err, text.substr(start, pos + 13 - start));
}

// A secret handed to the log never reaches the file or standard error, wherever it stands in
// the message and however often.
TEST(init_log, a_secret_is_written_redacted) {
  test::test_log_file();
  const std::string secret = "6f1e0c9ab2d84e57a3c1f0b9d2e47a15";
  add_log_secret(secret);
  add_log_secret("");
  struct Case {
    std::string message;
    std::string written;
  } cases[] = {
      {"url http://127.0.0.1:1/" + secret + "/%2Fa.mp4 shown",
       "url http://127.0.0.1:1/<redacted>/%2Fa.mp4 shown"},
      {secret + secret, "<redacted><redacted>"},
      {"[" + secret + "] and [" + secret + "]", "[<redacted>] and [<redacted>]"},
      {secret.substr(1), secret.substr(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    test::LogCapture capture;
    testing::internal::CaptureStderr();
    LOG_ERROR("{}", c.message);
    std::string err = testing::internal::GetCapturedStderr();
    std::string text = capture.text();
    EXPECT_TRUE(text.ends_with("] " + c.written + "\n")) << text;
    EXPECT_TRUE(err.ends_with("] " + c.written + "\n")) << err;
  }
  EXPECT_EQ(test::read_test_log().find(secret), std::string::npos);
}

TEST(init_log, nothing_is_logged_before_start) {
  // Runs in a fresh process under CTest; in a shared run the log may already be started.
  if (log_enabled(LogLevel::error, kLogTarget)) {
    GTEST_SKIP() << "log already started in this process";
  }
  testing::internal::CaptureStderr();
  LOG_ERROR("dropped");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

[[noreturn]] void terminate_with(auto thrown) {
  test::test_log_file();
  std::thread([&] { throw thrown; }).join();
  std::abort();
}

TEST(init_log_death, panic_is_logged_before_the_previous_hook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The error copy on stderr shows the log line; libstdc++'s own report follows it.
  EXPECT_DEATH(terminate_with(Panic("boom")),
               "ERROR \\[init_log.cpp:[0-9]+\\] Panic at .*init_log_test.cpp:[0-9]+: boom\n"
               "(.|\n)*terminate called after throwing");
  EXPECT_DEATH(terminate_with(std::runtime_error("plain")),
               "Panic at <unknown>:0: plain\n(.|\n)*terminate called");
  EXPECT_DEATH(terminate_with(42),
               "Panic at <unknown>:0: <non-string panic payload>\n(.|\n)*terminate called");
}

}  // namespace
}  // namespace zc
