#include "shell/page_fs.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "platform/staged_file.h"

namespace zc::shell {
namespace fs = std::filesystem;

namespace {

ErrorText failure(std::string_view what, const fs::path& path, const std::error_code& error) {
  return error_text(fmt::format("failed to {} {}: {}", what, path.string(), error.message()));
}

}  // namespace

fs::path resolve_page_path(const std::string& path, const fs::path& app_data_dir) {
  fs::path given(path);
  return given.is_absolute() ? given : app_data_dir / given;
}

Result<json> read_dir_entries(const fs::path& dir) {
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) {
    return failure("read directory", dir, error);
  }
  std::vector<json> entries;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) {
      return failure("read directory", dir, error);
    }
    std::error_code kind_error;
    fs::file_status status = it->symlink_status(kind_error);
    entries.push_back({{"name", it->path().filename().string()},
                       {"isDirectory", fs::is_directory(status)},
                       {"isFile", fs::is_regular_file(status)},
                       {"isSymlink", fs::is_symlink(status)}});
  }
  if (error) {
    return failure("read directory", dir, error);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a["name"].template get<std::string>() < b["name"].template get<std::string>();
  });
  return json(std::move(entries));
}

Status copy_regular_file(const fs::path& from, const fs::path& to) {
  std::error_code error;
  if (!fs::is_regular_file(from, error)) {
    return error_text(fmt::format("failed to copy {}: not a file", from.string()));
  }
  if (fs::equivalent(from, to, error)) {
    return error_text(
        fmt::format("failed to copy {}: the target is the file itself", from.string()));
  }
  // The copy is staged beside the target and takes its place once whole: a link at the target
  // is replaced, never written through, and a copy cut short leaves the target as it was.
  auto staged = platform::StagedFile::create(to);
  if (!staged) {
    return error_text(fmt::format("failed to copy file to {}: {}", to.string(), staged.error()));
  }
  fs::copy_file(from, staged->path(), fs::copy_options::overwrite_existing, error);
  if (!error) {
    int failed = staged->copy_mode_from(from);
    if (failed == 0) {
      failed = staged->sync();
    }
    if (failed == 0) {
      failed = staged->replace_target();
    }
    error = std::error_code(failed, std::generic_category());
  }
  if (error) {
    return failure("copy file to", to, error);
  }
  return ok_status();
}

Status remove_path(const fs::path& path, bool recursive) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(path, error))) {
    return error_text(fmt::format("failed to remove {}: no such file or directory", path.string()));
  }
  if (recursive) {
    fs::remove_all(path, error);
  } else {
    fs::remove(path, error);
  }
  if (error) {
    return failure("remove", path, error);
  }
  return ok_status();
}

Status make_dir(const fs::path& path, bool recursive) {
  std::error_code error;
  if (recursive) {
    fs::create_directories(path, error);
    if (!error && !fs::is_directory(path)) {
      error = std::make_error_code(std::errc::not_a_directory);
    }
  } else if (!fs::create_directory(path, error) && !error) {
    error = std::make_error_code(std::errc::file_exists);
  }
  if (error) {
    return failure("create directory", path, error);
  }
  return ok_status();
}

bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

}  // namespace zc::shell
