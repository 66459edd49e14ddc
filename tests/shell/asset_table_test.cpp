#include "shell/asset_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zc::shell {
namespace {

// The test program carries the table of the end-to-end test page.
const std::filesystem::path kPage = std::filesystem::path(ZC_SOURCE_DIR) / "tests/e2e/pages/shown";

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(asset_table, HoldsEveryFileOfThePageCompressed) {
  AssetTable table = embedded_asset_table();
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kPage)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    ++files;
    std::string key = "/" + std::filesystem::relative(entry.path(), kPage).generic_string();
    SCOPED_TRACE(key);
    const EmbeddedAsset* asset = find_asset(table, key);
    ASSERT_NE(asset, nullptr);
    auto content = decompress_asset(*asset);
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(*content, read(entry.path()));
  }
  EXPECT_EQ(table.size(), files);
  EXPECT_EQ(find_asset(table, "/missing.js"), nullptr);
  EXPECT_EQ(find_asset(table, "index.html"), nullptr);
}

TEST(asset_table, DamagedStreamsAreErrors) {
  const EmbeddedAsset* index = find_asset(embedded_asset_table(), "/index.html");
  ASSERT_NE(index, nullptr);
  const EmbeddedAsset cases[] = {
      {"/cut.html", index->brotli.substr(0, index->brotli.size() / 2), index->size},
      {"/longer.html", index->brotli, index->size - 1},
      {"/shorter.html", index->brotli, index->size + 1},
      {"/garbage.html", "not brotli at all", 10},
  };
  for (const EmbeddedAsset& asset : cases) {
    SCOPED_TRACE(asset.path);
    auto content = decompress_asset(asset);
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error(), "Embedded asset " + std::string(asset.path) + " is damaged");
  }
}

}  // namespace
}  // namespace zc::shell
