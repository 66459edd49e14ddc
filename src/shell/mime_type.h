#pragma once
// The media type sent with a file, chosen by its extension.

#include <string_view>

namespace zc::shell {

// The media type for a path's extension (case-insensitive); "application/octet-stream" for an
// unknown or missing extension. Text types carry "charset=utf-8".
std::string_view mime_type_for(std::string_view path);

}  // namespace zc::shell
