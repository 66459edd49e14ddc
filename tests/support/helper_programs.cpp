#include "support/helper_programs.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zc::test {

HelperPrograms::HelperPrograms() {
  std::filesystem::create_directories(bin_dir());
  const char* path = std::getenv("PATH");
  had_path_ = path != nullptr;
  saved_path_ = path != nullptr ? path : "";
  std::string prefixed = bin_dir().string();
  if (had_path_) {
    prefixed += ":" + saved_path_;
  }
  ::setenv("PATH", prefixed.c_str(), 1);
}

HelperPrograms::~HelperPrograms() {
  if (had_path_) {
    ::setenv("PATH", saved_path_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

void HelperPrograms::link_system(std::string_view program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::filesystem::path target = std::filesystem::path(dir) / program;
    if (std::filesystem::exists(target)) {
      std::filesystem::create_symlink(target, bin_dir() / program);
      return;
    }
  }
  throw std::runtime_error("no system program " + std::string(program));
}

void HelperPrograms::write_script(std::string_view program, std::string_view body) {
  auto file = bin_dir() / program;
  std::filesystem::remove(file);
  std::ofstream(file) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(file, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

void HelperPrograms::use_only_helper_folder() {
  ::setenv("PATH", bin_dir().c_str(), 1);
}

std::string read_file_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> read_file_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace zc::test
