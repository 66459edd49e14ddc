#pragma once
// The page's own origin: the URI scheme "zc" served from the embedded asset table.

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/asset_table.h"

namespace zc::shell {

inline constexpr std::string_view kPageScheme = "zc";
inline constexpr std::string_view kPageOrigin = "zc://localhost";

// The address of a page file, e.g. page_url("index.html") -> "zc://localhost/index.html".
std::string page_url(std::string_view file);

// Whether an address lies in our own origin.
bool is_page_url(std::string_view url);

// Serves the table under kPageScheme for every web view of the context; unknown paths answer
// 404. The table must outlive the context.
void register_asset_scheme(WebKitWebContext* context, AssetTable table);

}  // namespace zc::shell
