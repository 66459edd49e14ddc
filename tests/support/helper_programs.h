#pragma once
// A temporary work folder whose ffmpeg/bin comes first in PATH, as start-up arranges it, with
// the system's programs linked in or small scripts standing in for them.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace zc::test {

class HelperPrograms {
 public:
  HelperPrograms();
  ~HelperPrograms();  // restores PATH
  HelperPrograms(const HelperPrograms&) = delete;
  HelperPrograms& operator=(const HelperPrograms&) = delete;

  const std::filesystem::path& work_dir() const { return work_.path(); }
  std::filesystem::path bin_dir() const { return work_.path() / "ffmpeg" / "bin"; }

  // Links the program of that name found in the system's folders.
  void link_system(std::string_view program);
  // Installs an executable shell script; `body` follows "#!/bin/sh".
  void write_script(std::string_view program, std::string_view body);
  // Leaves only the helper folder in PATH.
  void use_only_helper_folder();

 private:
  TempDir work_;
  std::string saved_path_;
  bool had_path_ = false;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file_text(const std::filesystem::path& file);

// The lines of a file, without their line ends.
std::vector<std::string> read_file_lines(const std::filesystem::path& file);

}  // namespace zc::test
