#include "base/json_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace zc {
namespace {

// `levels` arrays (or objects under the key "a") nested in one another.
std::string nested(int levels, bool objects = false) {
  std::string text;
  for (int i = 0; i < levels; ++i) {
    text += objects ? R"({"a":)" : "[";
  }
  text += objects ? "1" : "";
  for (int i = 0; i < levels; ++i) {
    text += objects ? "}" : "]";
  }
  return text;
}

TEST(json_text, documents_and_their_errors) {
  const std::string too_deep = "nesting deeper than 512 levels";
  struct Case {
    std::string name;
    std::string text;
    DuplicateKeys duplicates;
    std::string read;  // the value written back compactly, or the error text
  } cases[] = {
      {"keys come in byte order", R"({"b":1,"a":{"d":1,"c":2},"B":0})", DuplicateKeys::last_wins,
       R"({"B":0,"a":{"c":2,"d":1},"b":1})"},
      {"a repeated key keeps its last value", R"({"a":1,"b":2,"a":3})", DuplicateKeys::last_wins,
       R"({"a":3,"b":2})"},
      {"a repeated key refused", R"({"a":1,"a":3})", DuplicateKeys::reject, "duplicate field `a`"},
      {"arrays at the depth bound", nested(512), DuplicateKeys::last_wins, nested(512)},
      {"objects at the depth bound", nested(512, true), DuplicateKeys::reject, nested(512, true)},
      {"arrays one level deeper", nested(513), DuplicateKeys::last_wins, too_deep},
      {"objects one level deeper", nested(513, true), DuplicateKeys::reject, too_deep},
      {"a hundred thousand levels", nested(100'000), DuplicateKeys::last_wins, too_deep},
      {"deep inside a wide document", "[1,{\"a\":[" + nested(511) + "]}]", DuplicateKeys::last_wins,
       too_deep},
      {"a byte-order mark", "\xEF\xBB\xBF{}", DuplicateKeys::last_wins,
       "byte-order mark at line 1, column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json_document(c.text, c.duplicates);
    EXPECT_EQ(parsed ? parsed->dump() : parsed.error(), c.read);
  }
}

// A page's JSON writer escapes an unpaired UTF-16 surrogate; such an escape reads as U+FFFD,
// and every other text stays as it was.
TEST(json_text, lone_surrogate_escapes_read_as_the_replacement_character) {
  struct Case {
    std::string name;
    std::string text;
    std::string read;  // the string's value, or the parse error's beginning
  } cases[] = {
      {"a lone high surrogate", R"(["a\ud800b"])",
       "a\xEF\xBF\xBD"
       "b"},
      {"a lone low surrogate", R"(["a\uDC00b"])",
       "a\xEF\xBF\xBD"
       "b"},
      {"a high one at the end", R"(["ab\uD83D"])", "ab\xEF\xBF\xBD"},
      {"two high ones", R"(["\ud83d\ud83d\ude00"])", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"a pair", R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
      {"a high one before another escape", R"(["\ud83d\n"])", "\xEF\xBF\xBD\n"},
      {"an escaped backslash before u", R"(["\\ud800"])", "\\ud800"},
      {"an escaped backslash before a lone one", R"(["\\\ud800"])", "\\\xEF\xBF\xBD"},
      {"other escapes", R"(["\u00e9\"\/"])", "\xC3\xA9\"/"},
      {"a cut escape", R"(["\ud8"])", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    replace_lone_surrogate_escapes(text);
    EXPECT_EQ(text.size(), c.text.size());
    auto parsed = parse_json_document(text, DuplicateKeys::last_wins);
    std::string read =
        parsed ? (*parsed)[0].get<std::string>() : parsed.error().substr(0, c.read.size());
    EXPECT_EQ(read, c.read);
  }
}

// `members` empty objects in an array, or in an object under the keys "0", "1", ...
std::string wide(std::size_t members, bool objects = false) {
  std::string text = objects ? "{" : "[";
  for (std::size_t i = 0; i < members; ++i) {
    text += i == 0 ? "" : ",";
    text += objects ? "\"" + std::to_string(i) + "\":{}" : "{}";
  }
  return text + (objects ? "}" : "]");
}

// Containers of hundreds of thousands of members, each an object: a reader that goes over a
// container's members at the end of each object in it does not finish them within the suite's
// time-out (200,000 objects took such a reader three minutes).
TEST(json_text, wide_documents) {
  struct Case {
    std::string name;
    std::string text;
    DuplicateKeys duplicates;
    std::size_t members;
  } cases[] = {
      {"a million empty objects in an array", wide(1'000'000), DuplicateKeys::last_wins, 1'000'000},
      {"250,000 keys, repeats refused", wide(250'000, true), DuplicateKeys::reject, 250'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t closed = 0;  // objects closed inside the outer container
    auto parsed = parse_json_document(
        c.text, c.duplicates, [&](int depth, json::parse_event_t event, const json&) {
          closed += depth == 1 && event == json::parse_event_t::object_end ? 1 : 0;
        });
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->size(), c.members);
    EXPECT_EQ(closed, c.members);
  }
}

}  // namespace
}  // namespace zc
