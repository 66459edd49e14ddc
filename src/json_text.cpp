#include "json_text.h"

namespace zc {

Result<json> parse_json_text(std::string_view text, const json::parser_callback_t& callback) {
  try {
    return json::parse(text, callback);
  } catch (const json::exception& error) {
    // Drop the "[json.exception.parse_error.101] " prefix.
    std::string_view message = error.what();
    if (auto at = message.find("] "); at != std::string_view::npos) {
      message.remove_prefix(at + 2);
    }
    return error_text(std::string(message));
  }
}

}  // namespace zc
