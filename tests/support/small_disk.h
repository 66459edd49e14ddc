#pragma once
// A file system of a few kilobytes, mounted for a test on a fresh folder, so that writes fill
// it as they would fill a disk. Mounting needs the right to (root, or a user namespace that
// grants it).

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace zc::test {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes);
  ~SmallDisk();  // unmounts
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Why mounting failed, when it did.
  const std::string& failure() const { return failure_; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string failure_;
};

}  // namespace zc::test
