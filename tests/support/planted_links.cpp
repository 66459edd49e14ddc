#include "support/planted_links.h"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zc::test {
namespace {

namespace fs = std::filesystem;

enum class Link { symbolic, dangling, hard };

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

void expect_links_left_alone(const fs::path& at, const std::function<void()>& write,
                             PlantedLinks kinds) {
  // Beside the written name, so that a hard link can reach it.
  const fs::path other = at.parent_path() / "other file";
  const std::string kept = "another file's contents";
  for (auto [link, name] : {std::pair{Link::symbolic, "a symbolic link to another file"},
                            std::pair{Link::dangling, "a symbolic link to where one would be"},
                            std::pair{Link::hard, "a hard link to another file"}}) {
    if (link == Link::hard && kinds == PlantedLinks::symbolic) {
      continue;
    }
    SCOPED_TRACE(name);
    std::error_code ec;
    fs::remove(at, ec);
    fs::remove(other, ec);
    fs::create_directories(at.parent_path());
    if (link != Link::dangling) {
      std::ofstream(other, std::ios::binary) << kept;
    }
    if (link == Link::hard) {
      fs::create_hard_link(other, at);
    } else {
      fs::create_symlink(other, at);
    }
    write();
    if (link == Link::dangling) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(other)));
    } else {
      EXPECT_EQ(contents(other), kept);
    }
    fs::remove(at, ec);
    fs::remove(other, ec);
  }
}

}  // namespace zc::test
