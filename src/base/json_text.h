#pragma once
// Parsing a whole JSON document from text: only JSON white space may surround the value, a
// byte-order mark is an error, repeated object keys are an error when asked for, and so is a
// nesting deeper than a fixed bound. The keys of every parsed object come in ascending byte
// order; a repeated key keeps its last value. Every JSON text from outside is read here.

#include <functional>
#include <string_view>

#include "base/json_read.h"

namespace zc {

enum class DuplicateKeys { last_wins, reject };

// The deepest nesting of arrays and objects that a document may have; a deeper one is refused
// with "nesting deeper than 512 levels", so that nothing recursive ever runs deeper.
constexpr int kJsonDepthLimit = 512;

// A value's text in an error quotes at most this many characters of it, then "...".
inline constexpr std::size_t kQuotedHeadChars = 64;

// Sees each event of the parse as nlohmann's callback parser reports it: the depth, the event,
// and the key or value parsed (a container once it ends; a discarded value when it starts).
using JsonParseObserver = std::function<void(int, json::parse_event_t, const json&)>;

// The parsed value, or the parser's error text, e.g.
// "parse error at line 1, column 1: syntax error while parsing value - ...".
Result<json> parse_json_document(std::string_view text, DuplicateKeys duplicates,
                                 const JsonParseObserver& observe = {});

// A JSON writer of UTF-16 texts (a page's JSON.stringify) escapes an unpaired surrogate as
// "\ud800", which names no character and which the parser refuses. Rewrites each such escape
// as "\ufffd", the replacement character, in place (the text keeps its length); pairs and
// every other text stay as they are. For texts from a page only: the parser itself stays
// strict.
void replace_lone_surrogate_escapes(std::string& text);

}  // namespace zc
