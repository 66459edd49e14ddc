#pragma once
// Parsing JSON text with the parser's message as the error text.

#include <string_view>

#include "json_read.h"
#include "result.h"

namespace zc {

// The value of a text that holds exactly one JSON value, white space around it allowed. The
// error reads like "parse error at line 1, column 3: syntax error while parsing value - ...".
// `callback` sees each parse event, as json::parse gives it.
Result<json> parse_json_text(std::string_view text,
                             const json::parser_callback_t& callback = nullptr);

}  // namespace zc
