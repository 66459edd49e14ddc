#include "base/json_text.h"

#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/utf8_text.h"

namespace zc {
namespace {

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

// Builds the document from the parser's events, checking the nesting depth and the keys as
// they come, and shows each event to the observer. An object's members wait in byte order
// until it ends; then they become its members in that order.
class DocumentBuilder {
 public:
  using Event = json::parse_event_t;

  DocumentBuilder(DuplicateKeys duplicates, const JsonParseObserver& observe)
      : duplicates_(duplicates), observe_(observe) {}

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(json::number_integer_t v) { return value(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value(v); }
  bool number_float(json::number_float_t v, const std::string&) { return value(v); }
  bool string(std::string& v) { return value(std::move(v)); }
  bool binary(json::binary_t& v) { return value(std::move(v)); }
  bool start_object(std::size_t) { return start(Event::object_start, json::value_t::null); }
  bool start_array(std::size_t) { return start(Event::array_start, json::value_t::array); }

  bool key(std::string& name) {
    if (observe_) {
      observe_(depth(), Event::key, json(name));
    }
    auto [member, added] = open_.back().members.try_emplace(std::move(name));
    if (!added && duplicates_ == DuplicateKeys::reject) {
      return refuse("duplicate field `" + member->first + "`");
    }
    member_ = &member->second;
    return true;
  }

  bool end_object() {
    Open& closed = open_.back();
    *closed.value = json::object_t(std::make_move_iterator(closed.members.begin()),
                                   std::make_move_iterator(closed.members.end()));
    return end(Event::object_end);
  }

  bool end_array() { return end(Event::array_end); }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    return refuse(with_short_token(without_exception_tag(e.what())));
  }

  Result<json> take() {
    if (error_) {
      return error_text(std::move(*error_));
    }
    return std::move(root_);
  }

 private:
  struct Open {
    json* value;                          // the container's place in its parent, or the root
    std::map<std::string, json> members;  // an object's members so far
  };

  int depth() const { return static_cast<int>(open_.size()); }

  bool refuse(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // Places a value at the end of the open array, at the latest key of the open object, or as
  // the root.
  template <class V>
  json& place(V&& v) {
    if (open_.empty()) {
      root_ = json(std::forward<V>(v));
      return root_;
    }
    if (open_.back().value->is_array()) {
      return open_.back().value->get_ref<json::array_t&>().emplace_back(std::forward<V>(v));
    }
    *member_ = json(std::forward<V>(v));
    return *member_;
  }

  template <class V>
  bool value(V&& v) {
    json& placed = place(std::forward<V>(v));
    if (observe_) {
      observe_(depth(), Event::value, placed);
    }
    return true;
  }

  // The depth of a start event is that of the value's container. An object's place holds
  // null until it ends.
  bool start(Event event, json::value_t type) {
    if (observe_) {
      observe_(depth(), event, json(json::value_t::discarded));  // not built yet
    }
    if (depth() >= kJsonDepthLimit) {
      return refuse(fmt::format("nesting deeper than {} levels", kJsonDepthLimit));
    }
    open_.push_back({&place(type), {}});
    return true;
  }

  bool end(Event event) {
    json& closed = *open_.back().value;
    open_.pop_back();
    if (observe_) {
      observe_(depth(), event, closed);
    }
    return true;
  }

  DuplicateKeys duplicates_;
  const JsonParseObserver& observe_;
  json root_;
  std::vector<Open> open_;  // the open containers, innermost last
  json* member_ = nullptr;  // the value of the open object's latest key
  std::optional<std::string> error_;
};

}  // namespace

Result<json> parse_json_document(std::string_view text, DuplicateKeys duplicates,
                                 const JsonParseObserver& observe) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return error_text("byte-order mark at line 1, column 1");
  }
  DocumentBuilder builder(duplicates, observe);
  json::sax_parse(text.begin(), text.end(), &builder);
  return builder.take();
}

namespace {

// The code unit of the escape "\uXXXX" at `at`, or nothing.
std::optional<unsigned> unicode_escape(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
    return std::nullopt;
  }
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    char c = text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(unsigned unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(unsigned unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

void replace_lone_surrogate_escapes(std::string& text) {
  constexpr std::string_view kReplacement = "\\ufffd";
  // A backslash outside a text is a syntax error whatever follows it, so escapes are found
  // without tracking where texts begin and end.
  for (std::size_t at = text.find('\\'); at != std::string::npos; at = text.find('\\', at)) {
    std::optional<unsigned> unit = unicode_escape(text, at);
    if (!unit) {
      at += 2;  // an escape of one character, "\\" included
      continue;
    }
    if (is_high_surrogate(*unit)) {
      std::optional<unsigned> next = unicode_escape(text, at + 6);
      if (next && is_low_surrogate(*next)) {
        at += 12;
        continue;
      }
    }
    if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) {
      text.replace(at, kReplacement.size(), kReplacement);
    }
    at += 6;
  }
}

}  // namespace zc
