#pragma once
// The page's files compiled into the program: each stored as one Brotli stream, keyed by its
// path from the page's root ("/index.html"), and decompressed when the web view asks for it.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zc::shell {

struct EmbeddedAsset {
  std::string_view path;
  std::string_view brotli;  // the compressed bytes
  std::size_t size;         // the size of the original file
};

using AssetTable = std::span<const EmbeddedAsset>;

// The table generated at build time from the page build (tools/embed_assets); each program
// links the table of its own page.
AssetTable embedded_asset_table();

// The entry of exactly this path, or null.
const EmbeddedAsset* find_asset(AssetTable table, std::string_view path);

// The original bytes of an entry; an error text when the stream is damaged.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace zc::shell
