#include "shell/page_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/folder_call.h"
#include "base/utf8_text.h"
#include "base/window_thread.h"
#include "local/file_commands.h"
#include "platform/folder_listing.h"
#include "platform/staged_file.h"
#include "platform/unique_fd.h"

namespace zc::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunkBytes = 128 * 1024;

ErrorText failure(std::string_view what, const fs::path& path, const std::error_code& error) {
  return error_text(fmt::format("failed to {} {}: {}", what, path.string(), error.message()));
}

// Reads `from` to its end, whatever size the system gives for it (0 for most files of /proc),
// into `to`: 0, or the errno of the failure.
int copy_to_end(const fs::path& from, platform::StagedFile& to, FolderSteps& steps) {
  platform::UniqueFd source(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) {
    return errno;
  }
  std::vector<char> buffer(kCopyChunkBytes);
  for (;;) {
    ssize_t got = read(source.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return errno;
    }
    if (got == 0) {
      return 0;
    }
    if (int failed = to.write(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        failed != 0) {
      return failed;
    }
    steps.step();
  }
}

// A trailing separator or "." makes the system resolve a link in the last place: such a path
// names the link's folder, yet only the link itself is removed.
fs::path without_trailing_dots(const fs::path& path) {
  std::string text = path.native();
  for (;;) {
    if (text.size() > 1 && text.back() == '/') {
      text.pop_back();
    } else if (text.size() > 2 && text.ends_with("/.")) {
      text.resize(text.size() - 1);
    } else {
      return fs::path(text);
    }
  }
}

}  // namespace

fs::path resolve_page_path(const std::string& path, const fs::path& app_data_dir) {
  fs::path given(path);
  return given.is_absolute() ? given : app_data_dir / given;
}

Result<json> read_dir_entries(const fs::path& dir, FolderSteps& steps) {
  auto listed = platform::list_folder(dir, steps);
  if (!listed) {
    return error_text(fmt::format("failed to read directory {}: {}", dir.string(), listed.error()));
  }
  std::vector<json> entries;
  std::size_t left_out = 0;
  for (platform::FolderEntry& found : *listed) {
    if (!is_valid_utf8(found.name)) {
      ++left_out;
      continue;
    }
    json entry = {{"name", std::move(found.name)},
                  {"isDirectory", found.kind == platform::EntryKind::directory},
                  {"isFile", found.kind == platform::EntryKind::regular_file},
                  {"isSymlink", found.kind == platform::EntryKind::symlink}};
    if (found.stamp) {
      entry["size"] = found.stamp->size;
      entry["modified"] = found.stamp->modified_ms;
    }
    entries.push_back(std::move(entry));
  }
  log_names_left_out(dir.string(), left_out);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a["name"].template get<std::string>() < b["name"].template get<std::string>();
  });
  return json(std::move(entries));
}

Status copy_regular_file(const fs::path& from, const fs::path& to, FolderSteps& steps) {
  expect_off_window_thread("copy_regular_file");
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
  steps.step();
  int failed = copy_to_end(from, *staged, steps);
  if (failed == 0) {
    failed = staged->copy_mode_from(from);
  }
  if (failed == 0) {
    steps.step();
    failed = staged->sync();
  }
  if (failed == 0) {
    steps.step();
    failed = staged->replace_target();
  }
  if (failed != 0) {
    return failure("copy file to", to, std::error_code(failed, std::generic_category()));
  }
  return ok_status();
}

Status remove_path(const fs::path& given, bool recursive) {
  expect_off_window_thread("remove_path");
  std::error_code error;
  fs::path path = without_trailing_dots(given);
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
  expect_off_window_thread("make_dir");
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
  expect_off_window_thread("path_exists");
  std::error_code error;
  return fs::exists(path, error);
}

}  // namespace zc::shell
