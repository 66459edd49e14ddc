#include "shell/page_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/utf8_text.h"
#include "local/file_commands.h"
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
int copy_to_end(const fs::path& from, platform::StagedFile& to) {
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

// A regular file's size and modification time (milliseconds since 1970), taken through links,
// by which the page tells that a file changed; nothing when they cannot be read.
void add_file_stamp(const fs::directory_entry& entry, json& out) {
  std::error_code error;
  if (!entry.is_regular_file(error)) {
    return;
  }
  std::uintmax_t size = entry.file_size(error);
  if (error) {
    return;
  }
  fs::file_time_type modified = entry.last_write_time(error);
  if (error) {
    return;
  }
  out["size"] = size;
  out["modified"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                        fs::file_time_type::clock::to_sys(modified).time_since_epoch())
                        .count();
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
  std::size_t left_out = 0;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) {
      return failure("read directory", dir, error);
    }
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) {
      ++left_out;
      continue;
    }
    std::error_code kind_error;
    fs::file_status status = it->symlink_status(kind_error);
    json entry = {{"name", std::move(name)},
                  {"isDirectory", fs::is_directory(status)},
                  {"isFile", fs::is_regular_file(status)},
                  {"isSymlink", fs::is_symlink(status)}};
    add_file_stamp(*it, entry);
    entries.push_back(std::move(entry));
  }
  if (error) {
    return failure("read directory", dir, error);
  }
  log_names_left_out(dir.string(), left_out);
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
  int failed = copy_to_end(from, *staged);
  if (failed == 0) {
    failed = staged->copy_mode_from(from);
  }
  if (failed == 0) {
    failed = staged->sync();
  }
  if (failed == 0) {
    failed = staged->replace_target();
  }
  if (failed != 0) {
    return failure("copy file to", to, std::error_code(failed, std::generic_category()));
  }
  return ok_status();
}

Status remove_path(const fs::path& given, bool recursive) {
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
