#include "base/utf8_text.h"

#include <gtest/gtest.h>

namespace zc {
namespace {

constexpr std::string_view kBad = "\xEF\xBF\xBD";

TEST(utf8_text, lossy_decoding_replaces_each_maximal_invalid_part) {
  struct Case {
    std::string name, in, out;
  } cases[] = {
      {"ascii", "plain", "plain"},
      {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation bytes", "\x82\xACx", std::string(kBad) + std::string(kBad) + "x"},
      {"cut three-byte sequence", "\xE2\x82", std::string(kBad)},
      {"cut four-byte sequence then ascii", "\xF0\x9F\x98z", std::string(kBad) + "z"},
      {"overlong two-byte form", "\xC0\xAF", std::string(kBad) + std::string(kBad)},
      {"surrogate", "\xED\xA0\x80", std::string(kBad) + std::string(kBad) + std::string(kBad)},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       std::string(kBad) + std::string(kBad) + std::string(kBad) + std::string(kBad)},
      {"invalid byte between letters",
       "a\xFF"
       "b",
       "a" + std::string(kBad) + "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

TEST(utf8_text, trimming_removes_unicode_white_space_only) {
  struct Case {
    std::string name, in, out;
  } cases[] = {
      {"ascii blanks and breaks", " \t\r\n ab c \n", "ab c"},
      {"no-break and ideographic spaces", "\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8", "x"},
      {"next line and em space", "\xC2\x85\xE2\x80\x83y\xE2\x80\x83", "y"},
      {"zero-width space is kept", "\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},
      {"only white space", " \xE2\x80\x89 ", ""},
      {"empty", "", ""},
      {"accented letter at the end is kept", " caf\xC3\xA9", "caf\xC3\xA9"},
      {"invalid byte is kept", "\xFF ", "\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_unicode_space(c.in), c.out);
  }
}

TEST(utf8_text, a_text_longer_than_its_bound_is_cut_and_marked) {
  struct Case {
    std::string name, in;
    std::size_t count;
    std::string out;
  } cases[] = {
      {"empty", "", 3, ""},
      {"shorter", "ab", 3, "ab"},
      {"at the bound", "abc", 3, "abc"},
      {"one over", "abcd", 3, "abc..."},
      {"far over", std::string(100, 'x'), 3, "xxx..."},
      {"multibyte at the bound", "\xE2\x82\xAC\xC3\xA9\xF0\x9F\x98\x80", 3,
       "\xE2\x82\xAC\xC3\xA9\xF0\x9F\x98\x80"},
      {"multibyte over: whole characters kept", "\xE2\x82\xAC\xC3\xA9\xF0\x9F\x98\x80z", 3,
       "\xE2\x82\xAC\xC3\xA9\xF0\x9F\x98\x80..."},
      {"nothing kept", "a", 0, "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_chars(c.in, c.count), c.out);
  }
}

TEST(utf8_text, cuts_by_characters_and_decodes_named_charsets) {
  EXPECT_EQ(first_chars("\xC3\xA9t\xC3\xA9!", 3), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  EXPECT_EQ(trim_unicode_space_end(" a \xE3\x80\x80"), " a");
  struct Case {
    std::string name, charset, in;
    std::optional<std::string> out;
  } cases[] = {
      {"code page 437", "CP437", "caf\x82 \xE1", "caf\xC3\xA9 \xC3\x9F"},
      {"latin 1", "ISO-8859-1", "\xE9", "\xC3\xA9"},
      {"UTF-8 by any spelling", "utf8", "a\xFF", "a" + std::string(kBad)},
      {"a cut UTF-16 unit", "UTF-16LE", std::string("a\0b", 3), "a" + std::string(kBad)},
      {"an unknown charset", "no-such-charset", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_lossy(c.in, c.charset), c.out);
  }
}

}  // namespace
}  // namespace zc
