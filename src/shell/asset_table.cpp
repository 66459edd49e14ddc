#include "shell/asset_table.h"

#include <brotli/decode.h>

#include <fmt/format.h>

namespace zc::shell {

const EmbeddedAsset* find_asset(AssetTable table, std::string_view path) {
  for (const EmbeddedAsset& asset : table) {
    if (asset.path == path) {
      return &asset;
    }
  }
  return nullptr;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  size_t size = out.size();
  BrotliDecoderResult result = BrotliDecoderDecompress(
      asset.brotli.size(), reinterpret_cast<const uint8_t*>(asset.brotli.data()), &size,
      reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
    return error_text(fmt::format("Embedded asset {} is damaged", asset.path));
  }
  return out;
}

}  // namespace zc::shell
