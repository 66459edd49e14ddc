#include "base/json_read.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zc {
namespace {

// The quoting of log lines (the ffmpeg arguments, say) reads a text that ends inside a
// multi-byte sequence within its end: the bytes there are quoted one by one, even where the
// bytes that follow the text in memory would complete the sequence. Bytes that form no
// well-formed sequence are quoted too, so a log line stays valid UTF-8.
TEST(json_read, a_text_that_ends_inside_a_character_is_read_within_its_end) {
  const std::string whole = "a\xE2\x80\xA6";  // "a" and U+2026
  const std::string_view view = whole;
  struct Row {
    std::string_view text;
    std::string quoted;
  } rows[] = {
      {view, "\"a\xE2\x80\xA6\""},
      {view.substr(0, 3), "\"a\\u{e2}\\u{80}\""},
      {view.substr(2, 1), "\"\\u{80}\""},
      {"\xE2\x41\x42", "\"\\u{e2}AB\""},              // a lead byte without its continuations
      {"\xC0\xAF", "\"\\u{c0}\\u{af}\""},             // an overlong "/"
      {"\xED\xA0\x80", "\"\\u{ed}\\u{a0}\\u{80}\""},  // a surrogate
      {"\xE9t\xE9", "\"\\u{e9}t\\u{e9}\""},           // Latin-1, not UTF-8
      {"\xF4\x8F\xBF\xBF", "\"\\u{10ffff}\""},        // the last code point, a non-character
      {"\xF4\x90\x80\x80", "\"\\u{f4}\\u{90}\\u{80}\\u{80}\""},  // past the last code point
      {"\xF0\x9F\x8E\xAC", "\"\xF0\x9F\x8E\xAC\""},              // U+1F3AC, printable
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.quoted);
    EXPECT_EQ(quoted_debug_text(row.text), row.quoted);
  }
}

}  // namespace
}  // namespace zc
