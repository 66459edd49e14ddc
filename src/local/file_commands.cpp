#include "local/file_commands.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/folder_call.h"
#include "base/log.h"
#include "base/program_end.h"
#include "base/utf8_text.h"
#include "base/window_thread.h"
#include "local/machine_identity.h"
#include "local/zip_entry_reader.h"
#include "local/zip_index.h"
#include "platform/app_dirs.h"
#include "platform/fd_write.h"
#include "platform/file_mode.h"
#include "platform/open_folder.h"
#include "platform/staged_file.h"
#include "platform/unique_dir.h"
#include "platform/unique_fd.h"
#include "platform/writer_lock.h"

namespace zc {
namespace {

using platform::UniqueFd;

constexpr std::string_view kLogTarget = "zephyr_cast";

std::string os_text(int error) {
  return std::strerror(error);
}

constexpr std::string_view kTempPrefix = ".zc-unzip-";

ErrorText program_is_ending() {
  return error_text("unzip_file: the program is ending");
}

ErrorText unsafe_path(const std::string& name) {
  return error_text("Refusing unsafe path in archive: " + name);
}

ErrorText unsupported(std::string_view detail) {
  return error_text("unsupported Zip archive: " + std::string(detail));
}

bool method_supported(std::uint16_t method) {
  switch (method) {
    case 0:   // stored
    case 8:   // deflate
    case 12:  // bzip2
    case 14:  // LZMA
    case 93:  // Zstandard
    case 95:  // XZ
      return true;
    default:
      return false;
  }
}

// The stored name: UTF-8 when the entry's language-encoding flag is set, else code page 437.
std::string stored_name(const ZipIndexEntry& entry) {
  if (entry.utf8_name()) {
    return utf8_lossy(entry.raw_name);
  }
  auto decoded = decode_lossy(entry.raw_name, "CP437");
  return decoded ? std::move(*decoded) : utf8_lossy(entry.raw_name);
}

// The components of a stored name below the destination, "/" and "\" both separating them,
// with "." skipped and ".." resolved; nothing for a name that is not enclosed (a NUL, a root
// or drive prefix, or a ".." above the destination).
std::optional<std::vector<std::string>> enclosed_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) {
    return std::nullopt;
  }
  auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (name.size() >= 2 && is_letter(name[0]) && name[1] == ':') {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) {
      end = name.size();
    }
    std::string_view piece = name.substr(start, end - start);
    if (piece == "..") {
      if (parts.empty()) {
        return std::nullopt;
      }
      parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.emplace_back(piece);
    }
    start = end + 1;
  }
  return parts;
}

// Opens the destination folder, creating it with its parents when it is missing.
Result<UniqueFd> open_destination(const std::string& dest_dir) {
  UniqueFd fd(open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(dest_dir, ec);
    if (ec) {
      return error_text(ec.message());
    }
    fd = UniqueFd(open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (fd.get() < 0) {
    return error_text(os_text(errno));
  }
  return fd;
}

// Opens (creating when missing) one folder below `parent` without following a link, so that
// no link inside the destination leads the extraction elsewhere.
Result<UniqueFd> open_child_dir(int parent, const std::string& component, const std::string& name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(openat(parent, component.c_str(), kFlags));
  if (fd.get() < 0 && errno == ENOENT) {
    if (mkdirat(parent, component.c_str(), 0777) != 0 && errno != EEXIST) {
      return error_text(os_text(errno));
    }
    fd = UniqueFd(openat(parent, component.c_str(), kFlags));
  }
  if (fd.get() < 0) {
    int error = errno;
    struct stat st {};
    if (fstatat(parent, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return unsafe_path(name);
    }
    return error_text(os_text(error));
  }
  return fd;
}

Result<UniqueFd> open_folders(const std::string& dest_dir, const std::vector<std::string>& parts,
                              std::size_t count, const std::string& name) {
  auto dir = open_destination(dest_dir);
  if (!dir) {
    return dir;
  }
  UniqueFd current = std::move(dir).value();
  for (std::size_t i = 0; i < count; ++i) {
    auto child = open_child_dir(current.get(), parts[i], name);
    if (!child) {
      return child;
    }
    current = std::move(child).value();
  }
  return current;
}

// Whether `name` is that of a temporary file: "{prefix}{pid}-{n}".
bool is_temp_file_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) {
    return false;
  }
  name.remove_prefix(kTempPrefix.size());
  pid_t pid = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  std::string_view rest(end, static_cast<std::size_t>(name.data() + name.size() - end));
  return error == std::errc() && pid > 0 && rest.starts_with('-') && rest.size() >= 2 &&
         rest.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// Removes the temporary files in `dir` whose writer has gone (an extraction killed mid-way):
// those that nobody holds locked. Those of running extractions, on this machine or another
// that shares the folder, stay.
void remove_abandoned_temp_files(int dir) {
  int listed = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  platform::UniqueDir listing(listed >= 0 ? fdopendir(listed) : nullptr);
  if (!listing) {
    if (listed >= 0) {
      close(listed);
    }
    return;
  }
  while (const dirent* item = readdir(listing.get())) {
    if (is_temp_file_name(item->d_name)) {
      platform::remove_if_abandoned(dir, item->d_name);
    }
  }
}

// The folders of one extraction whose abandoned temporary files have been removed.
class SweptFolders {
 public:
  void sweep_once(int dir) {
    struct stat info {};
    if (fstat(dir, &info) == 0 && swept_.emplace(info.st_dev, info.st_ino).second) {
      remove_abandoned_temp_files(dir);
    }
  }

 private:
  std::set<std::pair<dev_t, ino_t>> swept_;
};

// A fresh temporary file beside the target, in the same folder so that the rename is atomic,
// held locked until it is closed.
Result<std::pair<UniqueFd, std::string>> create_temp_file(int dir) {
  static std::atomic<unsigned> counter{0};
  for (;;) {
    std::string name = fmt::format("{}{}-{}", kTempPrefix, getpid(), counter++);
    UniqueFd fd(
        openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() >= 0) {
      if (platform::hold_new_file(dir, name.c_str(), fd.get())) {
        return std::make_pair(std::move(fd), std::move(name));
      }
      continue;  // removed by a sweep before it was locked
    }
    if (errno != EEXIST) {
      return error_text(os_text(errno));
    }
  }
}

Status write_all(int fd, std::string_view data) {
  if (int error = platform::write_all(fd, data); error != 0) {
    return error_text(os_text(error));
  }
  return ok_status();
}

// Copies the current entry's data into a temporary file and renames it over `file_name`.
// The data must end with a matching checksum and the size that the directory lists; data past
// that size is refused before it is written. A link entry is written as a file holding its
// target: links are never created.
Status write_entry(archive* a, archive_entry* header, int dir, const std::string& file_name,
                   const ZipIndexEntry& entry, const std::string& name, FolderSteps& steps) {
  auto temp = create_temp_file(dir);
  if (!temp) {
    return std::move(temp).take_error();
  }
  auto& [fd, temp_name] = *temp;
  auto fail = [&](ErrorText error) -> Status {
    fd.reset();
    unlinkat(dir, temp_name.c_str(), 0);
    return error;
  };
  std::uint64_t written = 0;
  auto append = [&](std::string_view data) -> Status {
    if (data.size() > entry.uncompressed_size - written) {
      return error_text(fmt::format("invalid Zip archive: {} holds more than {} bytes", name,
                                    entry.uncompressed_size));
    }
    written += data.size();
    return write_all(fd.get(), data);
  };
  static thread_local char buffer[65536];
  if (archive_entry_filetype(header) == AE_IFLNK) {
    const char* target = archive_entry_symlink(header);
    if (auto status = append(target != nullptr ? target : ""); !status) {
      return fail(std::move(status).take_error());
    }
  }
  for (;;) {
    if (program_ending()) {
      return fail(program_is_ending());
    }
    la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      return fail(archive_failure(a));
    }
    if (auto status = append(std::string_view(buffer, static_cast<std::size_t>(n))); !status) {
      return fail(std::move(status).take_error());
    }
    steps.step();
  }
  if (written != entry.uncompressed_size) {
    return fail(error_text(fmt::format("invalid Zip archive: {} holds {} bytes instead of {}", name,
                                       written, entry.uncompressed_size)));
  }
  if (fsync(fd.get()) != 0) {
    return fail(error_text(os_text(errno)));
  }
  fd.reset();
  if (renameat(dir, temp_name.c_str(), dir, file_name.c_str()) != 0) {
    return fail(error_text(os_text(errno)));
  }
  return ok_status();
}

Status extract_entry(archive* a, archive_entry* header, const std::string& dest_dir,
                     const ZipIndexEntry& entry, SweptFolders& swept, FolderSteps& steps) {
  if (entry.encrypted()) {
    return unsupported("Password required to decrypt file");
  }
  if (!method_supported(entry.method)) {
    return unsupported("Compression method not supported");
  }
  std::string name = stored_name(entry);
  auto parts = enclosed_components(name);
  if (!parts) {
    return unsafe_path(name);
  }
  bool is_folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
  if (is_folder) {
    auto dir = open_folders(dest_dir, *parts, parts->size(), name);
    return dir ? ok_status() : Status(std::move(dir).take_error());
  }
  if (parts->empty()) {
    return error_text(os_text(EISDIR));
  }
  auto dir = open_folders(dest_dir, *parts, parts->size() - 1, name);
  if (!dir) {
    return std::move(dir).take_error();
  }
  swept.sweep_once(dir->get());
  return write_entry(a, header, dir->get(), parts->back(), entry, name, steps);
}

// Refuses an archive whose entries list more than `max_bytes` together; an entry that the
// directory lists twice counts twice, as it is written twice.
Status within_bound(const std::vector<ZipIndexEntry>& entries, std::uint64_t max_bytes) {
  std::uint64_t total = 0;
  for (const ZipIndexEntry& entry : entries) {
    if (entry.uncompressed_size > max_bytes - total) {
      return unsupported(fmt::format("the entries hold more than {} bytes", max_bytes));
    }
    total += entry.uncompressed_size;
  }
  return ok_status();
}

// The file grant_permission is given: a relative path is below the work folder.
std::filesystem::path grant_target(AppHandle& app, const std::string& path) {
  std::filesystem::path given(path);
  return given.is_absolute() ? given : app.data_dir() / given;
}

}  // namespace

nlohmann::ordered_json directory_entry_json(const DirectoryEntry& entry) {
  nlohmann::ordered_json out;
  out["name"] = entry.name;
  out["path"] = entry.path;
  out["is_dir"] = entry.is_dir;
  return out;
}

Status extract_zip(const std::string& zip_path, const std::string& dest_dir, FolderSteps& steps,
                   std::uint64_t max_bytes) {
  expect_off_window_thread("extract_zip");
  // Without blocking: a FIFO or a device in the archive's place is refused, not waited for.
  UniqueFd fd(open(zip_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    return error_text(os_text(errno));
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) {
    return error_text("i/o error: " + os_text(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return error_text("i/o error: " + (S_ISDIR(info.st_mode) ? os_text(EISDIR)
                                                             : std::string("Not a regular file")));
  }
  auto index = read_zip_index(fd.get());
  if (!index) {
    return std::move(index).take_error();
  }
  if (auto bounded = within_bound(index->entries, max_bytes); !bounded) {
    return bounded;
  }
  SweptFolders swept;
  for (const ZipIndexEntry& entry : index->entries) {
    if (program_ending()) {
      return program_is_ending();
    }
    auto data = ZipEntryReader::open(fd.get(), *index, entry);
    if (!data) {
      return std::move(data).take_error();
    }
    if (auto status = extract_entry(data->reader(), data->header(), dest_dir, entry, swept, steps);
        !status) {
      return status;
    }
    steps.step();
  }
  return ok_status();
}

Result<std::vector<DirectoryEntry>> list_directory(const std::string& path, FolderSteps& steps) {
  expect_off_window_thread("list_directory");
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    return error_text("Directory does not exist: " + path);
  }
  if (!fs::is_directory(status)) {
    return error_text("Path is not a directory: " + path);
  }
  fs::directory_iterator it(path, ec);
  if (ec) {
    return error_text("Failed to read directory: " + ec.message());
  }
  std::string prefix = path;
  if (prefix.empty() || prefix.back() != '/') {
    prefix += '/';
  }
  std::vector<DirectoryEntry> entries;
  std::size_t left_out = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return error_text("Failed to read entry: " + ec.message());
    }
    std::string name = it->path().filename().native();
    if (!is_valid_utf8(name)) {
      ++left_out;
      continue;
    }
    bool is_dir = it->symlink_status(ec).type() == fs::file_type::directory;
    if (ec) {
      return error_text("Failed to read entry: " + ec.message());
    }
    entries.push_back(DirectoryEntry{name, prefix + name, is_dir});
    steps.step();
  }
  if (ec) {
    return error_text("Failed to read entry: " + ec.message());
  }
  log_names_left_out(path, left_out);
  return entries;
}

void log_names_left_out(std::string_view dir, std::size_t count) {
  if (count > 0) {
    LOG_WARN("Left {} entries of {} out of the listing: their names are not UTF-8", count, dir);
  }
}

std::filesystem::path helper_program_path(const std::filesystem::path& data_dir,
                                          std::string_view program) {
  return data_dir / "ffmpeg" / "bin" /
         (std::string(program) + std::string(platform::kExecutableSuffix));
}

Status resolve_binary(AppHandle& app, std::string_view program) {
  std::filesystem::path path = helper_program_path(app.data_dir(), program);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    std::string message = fmt::format("{} binary not found at: {}", program, path.string());
    LOG_ERROR("{}", message);
    return error_text(std::move(message));
  }
  return ok_status();
}

Result<json> get_uid(AppHandle&) {
  const Result<std::string>& id = machine_id();
  if (!id) {
    return error_text(id.error());
  }
  return json(*id);
}

Result<json> open_dir(AppHandle&, FolderSteps&, const std::string& path) {
  LOG_INFO("open_dir: {}", path);
  platform::open_folder(path);
  return json(nullptr);
}

Result<json> unzip_file(AppHandle&, FolderSteps& steps, const std::string& zip_path,
                        const std::string& dest_dir) {
  auto status = extract_zip(zip_path, dest_dir, steps);
  if (!status) {
    return std::move(status).take_error();
  }
  return json(nullptr);
}

Result<json> read_directory(AppHandle&, FolderSteps& steps, const std::string& path) {
  auto entries = list_directory(path, steps);
  if (!entries) {
    return std::move(entries).take_error();
  }
  json out = json::array();
  for (const auto& entry : *entries) {
    out.push_back(json(directory_entry_json(entry)));
  }
  return out;
}

// A name that a running job writes under its staged name is taken too.
Result<json> check_file_exists(AppHandle&, FolderSteps&, const std::string& path) {
  expect_off_window_thread("check_file_exists");
  struct stat st {};
  return json(stat(path.c_str(), &st) == 0 || platform::staged_file_being_written(path));
}

std::filesystem::path grant_folder(AppHandle& app, const std::string& path) {
  return grant_target(app, path).parent_path();
}

Result<json> grant_permission(AppHandle& app, FolderSteps&, const std::string& path) {
  expect_off_window_thread("grant_permission");
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path work_dir = fs::weakly_canonical(app.data_dir(), ec);
  fs::path target = grant_target(app, path);
  // The folder is resolved, the file itself is not: a link is refused when it is opened.
  fs::path folder = fs::weakly_canonical(target.parent_path(), ec);
  auto [end, _] = std::mismatch(work_dir.begin(), work_dir.end(), folder.begin(), folder.end());
  if (ec || work_dir.empty() || end != work_dir.end()) {
    return error_text("Refusing to change permissions outside the work folder: " + path);
  }
  auto status = platform::set_executable(folder / target.filename());
  if (!status) {
    return std::move(status).take_error();
  }
  return json(nullptr);
}

}  // namespace zc
