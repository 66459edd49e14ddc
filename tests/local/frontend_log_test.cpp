/*
 * Checks how log records from the frontend become lines in the log file. The first tests call the
 * helpers directly: escaping of message text, mapping of level words, and reading of one JSON
 * record. The others send whole batches through the command table as `write_frontend_logs`, then
 * search the log text for the result. Messages in those batches start with `fl-`, so the searches
 * can tell their lines from others in the log.
 */
#include "local/frontend_log.h"

#include <gtest/gtest.h>

#include "dispatcher.h"
#include "support/call_helpers.h"
#include "support/fake_app_handle.h"
#include "support/test_log.h"

namespace zc {
namespace {

// A CR directly followed by LF counts as one break, while a lone CR or LF counts as one each. So
// "\r\r\n" gives two escapes: the first CR stands alone and the second pairs with the LF. A tab is
// kept.
TEST(frontend_log, line_breaks_are_escaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\r\nb", "a\\nb"},
      {"a\n\nb", "a\\n\\nb"},
      {"a\rb", "a\\nb"},
      {"a\n\r\nb", "a\\n\\nb"},
      {"\r\r\n", "\\n\\n"},
      {"tab\tstays", "tab\tstays"},
      {"", ""},
      {"end\r", "end\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_line_breaks(c.in), c.out);
  }
}

TEST(frontend_log, control_characters_are_escaped) {
  using namespace std::string_literals;
  // The `s` suffix keeps the bytes after an embedded NUL, which a plain literal would lose on
  // conversion to std::string. The literal after \x9b is split because a hex escape takes every
  // hex digit that follows, and would swallow the "31" of "31m".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\0b"s, "a\\u0000b"},
      {"\x1b[31mred\x1b[0m", "\\u001b[31mred\\u001b[0m"},
      {"bell\a back\b del\x7f", "bell\\u0007 back\\u0008 del\\u007f"},
      // C1 controls, as UTF-8: CSI opens an escape sequence on some terminals.
      {"\xc2\x9b"
       "31m \xc2\x85",
       "\\u009b31m \\u0085"},
      {"\xc2\x80 and \xc2\x9f, the ends of the range",
       "\\u0080 and \\u009f, the ends of the range"},
      {"tab\tand \xc2\xa0 and \xe2\x82\xac stay", "tab\tand \xc2\xa0 and \xe2\x82\xac stay"},
      {"a\r\nb", "a\\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_line_breaks(c.in), c.out);
  }
}

TEST(frontend_log, no_raw_control_character_reaches_the_log_file) {
  test::LogCapture capture;
  test::FakeAppHandle app;
  // The explicit length 28 counts the NUL and both escape bytes; without it the string would end
  // at "fl-controls a".
  json records = json::array({
      {{"level", "error"}, {"message", std::string("fl-controls a\0b \x1b[31mred\x1b[0m", 28)}},
  });
  auto answer =
      test::call_command(command_table(), app, "write_frontend_logs", json{{"records", records}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok) << answer->value;
  std::string log = capture.text();
  EXPECT_NE(log.find("] ERROR [frontend:0] fl-controls a\\u0000b \\u001b[31mred\\u001b[0m\n"),
            std::string::npos)
      << log;
  // Searches for a char, since the literal "\0" would be taken as an empty string and be found at
  // position 0.
  EXPECT_EQ(log.find('\0'), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

// Level words match exactly, in lower case. Any other word in the table, the empty one and "WARN"
// included, falls back to info.
TEST(frontend_log, level_words) {
  struct Case {
    std::string word;
    LogLevel level;
  } cases[] = {{"error", LogLevel::error}, {"warn", LogLevel::warn}, {"debug", LogLevel::debug},
               {"trace", LogLevel::trace}, {"info", LogLevel::info}, {"log", LogLevel::info},
               {"", LogLevel::info},       {"WARN", LogLevel::info}, {"Error", LogLevel::info},
               {"warning", LogLevel::info}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(frontend_log_level(c.word), c.level);
  }
}

TEST(frontend_log, record_forms) {
  // A record is either an object, whose extra keys are ignored, or an array of exactly two
  // strings, level first. An empty `error` marks a row that must be read successfully.
  struct Case {
    json in;
    std::string level, message, error;
  } cases[] = {
      {{{"level", "warn"}, {"message", "hi"}, {"extra", 1}}, "warn", "hi", ""},
      {json::array({"warn", "hello"}), "warn", "hello", ""},
      {{{"level", "warn"}}, "", "", "missing field `message`"},
      {{{"message", "m"}}, "", "", "missing field `level`"},
      // A wrong value is reported before a missing key, the first in key order.
      {{{"message", 1}}, "", "", "invalid type: integer `1`, expected a string"},
      {{{"level", true}, {"message", 1}},
       "",
       "",
       "invalid type: boolean `true`, expected a string"},
      {json::array({"warn"}), "", "",
       "invalid length 1, expected struct FrontendLogRecord with 2 elements"},
      {json::array({"a", "b", "c"}), "", "",
       "invalid length 3, expected struct FrontendLogRecord with 2 elements"},
      {json::array({"warn", 2}), "", "", "invalid type: integer `2`, expected a string"},
      {json("warn"), "", "", "invalid type: string \"warn\", expected struct FrontendLogRecord"},
      {json(nullptr), "", "", "invalid type: null, expected struct FrontendLogRecord"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    auto r = read_frontend_log_record(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->level, c.level);
      EXPECT_EQ(r->message, c.message);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(frontend_log, batches_are_written_at_their_level) {
  test::test_log_file();
  test::FakeAppHandle app;
  // "WARN" is not a known level word, so its record is expected at INFO below.
  json records = json::array({
      {{"level", "warn"}, {"message", "fl-warn a\r\nb"}},
      {{"level", "WARN"}, {"message", "fl-upper"}},
      {{"level", "debug"}, {"message", "fl-debug"}},
      {{"level", "trace"}, {"message", "fl-trace"}},
      json::array({"error", "fl-array"}),
  });
  auto answer =
      test::call_command(command_table(), app, "write_frontend_logs", json{{"records", records}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok) << answer->value;
  // A successful write answers with JSON null.
  EXPECT_EQ(answer->value, nullptr);

  std::string log = test::read_test_log();
  EXPECT_NE(log.find("] WARN [frontend:0] fl-warn a\\nb\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] INFO [frontend:0] fl-upper\n"), std::string::npos);
  EXPECT_NE(log.find("] ERROR [frontend:0] fl-array\n"), std::string::npos);
  // Debug and trace records are accepted, since the answer is ok, but leave no line in the file.
  EXPECT_EQ(log.find("fl-debug"), std::string::npos);
  EXPECT_EQ(log.find("fl-trace"), std::string::npos);
  // Records keep their batch order. A missing text would give npos, the largest position, so these
  // comparisons rely on the presence checks above.
  EXPECT_LT(log.find("fl-warn"), log.find("fl-upper"));
  EXPECT_LT(log.find("fl-upper"), log.find("fl-array"));
}

TEST(frontend_log, bad_batches_write_nothing) {
  test::test_log_file();
  test::FakeAppHandle app;
  // `answer` is null on success and the error text on failure. An empty batch succeeds.
  struct Case {
    json args;
    bool ok;
    json answer;
  } cases[] = {
      {{{"records", json::array()}}, true, nullptr},
      {{{"records",
         json::array({{{"level", "info"}, {"message", "fl-first"}}, {{"level", "info"}}})}},
       false,
       "invalid args `records` for command `write_frontend_logs`: missing field `message`"},
      {{{"records", json::object()}},
       false,
       "invalid args `records` for command `write_frontend_logs`: invalid type: map, expected a "
       "sequence"},
      {json::object(), false,
       "invalid args `records` for command `write_frontend_logs`: command write_frontend_logs "
       "missing required key records"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = test::call_command(command_table(), app, "write_frontend_logs", c.args);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->value, c.answer);
  }
  // In the second row "fl-first" is valid but the record after it lacks a message; one bad record
  // must keep the whole batch out of the log.
  EXPECT_EQ(test::read_test_log().find("fl-first"), std::string::npos);
}

}  // namespace
}  // namespace zc
