#include "base/json_text.h"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/utf8_text.h"

namespace zc {
namespace {

// A document that the reader refuses while parsing: a repeated key or too deep a nesting.
struct ParseRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// nlohmann's texts begin with "[json.exception.parse_error.101] ".
std::string without_exception_tag(const char* what) {
  std::string text = what;
  if (!text.empty() && text.front() == '[') {
    auto end = text.find("] ");
    if (end != std::string::npos) {
      return text.substr(end + 2);
    }
  }
  return text;
}

// The parser's "last read: '...'" quotes the whole token, which may be most of the document.
std::string with_short_token(std::string text) {
  constexpr std::string_view kLastRead = "; last read: '";
  std::size_t at = text.find(kLastRead);
  // The token ends at the last quote, before the parser's "; expected ..." when there is one.
  std::size_t end = text.rfind("'; expected ");
  if (end == std::string::npos && text.ends_with('\'')) {
    end = text.size() - 1;
  }
  if (at == std::string::npos || end == std::string::npos || end < at + kLastRead.size()) {
    return text;
  }
  std::size_t start = at + kLastRead.size();
  std::string_view token(text.data() + start, end - start);
  std::string_view head = first_chars(token, kQuotedHeadChars);
  if (head.size() == token.size()) {
    return text;
  }
  return text.substr(0, start) + std::string(head) + "..." + text.substr(end);
}

}  // namespace

Result<json> parse_json_document(std::string_view text, DuplicateKeys duplicates,
                                 const JsonParseObserver& observe) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return error_text("byte-order mark at line 1, column 1");
  }
  using KeySortedJson = nlohmann::json;  // map objects: fast to build, keys sorted, last value wins
  std::vector<std::set<std::string>> open_objects;
  KeySortedJson::parser_callback_t check = [&](int depth, json::parse_event_t event,
                                               KeySortedJson& parsed) {
    if (observe) {
      observe(depth, event, parsed);
    }
    // The depth of a start event is that of the value's container.
    bool starts =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (starts && depth >= kJsonDepthLimit) {
      throw ParseRefusal(fmt::format("nesting deeper than {} levels", kJsonDepthLimit));
    }
    if (duplicates != DuplicateKeys::reject) {
      return true;
    }
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) {
          throw ParseRefusal("duplicate field `" + parsed.get<std::string>() + "`");
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return json(KeySortedJson::parse(text.begin(), text.end(), check));
  } catch (const ParseRefusal& e) {
    return error_text(e.what());
  } catch (const json::exception& e) {
    return error_text(with_short_token(without_exception_tag(e.what())));
  }
}

}  // namespace zc
