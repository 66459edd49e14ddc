#pragma once
// The log's current file "{stem}_rCURRENT.log", rotated by size into
// "{stem}_r%Y-%m-%d_%H-%M-%S.log" (with "_NN" when that name is taken), keeping the newest
// rotated files and deleting older ones on a background thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zc {

// A rotation that failed is tried again once this much time has passed.
inline constexpr std::chrono::steady_clock::duration kLogRotateRetry = std::chrono::minutes(1);
// The log's folder and files are the user's alone.
inline constexpr unsigned kLogFolderMode = 0700;
inline constexpr unsigned kLogFileMode = 0600;

class RotatingLogFile {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Creates the folder (mode kLogFolderMode) and opens the current file for appending (mode
  // kLogFileMode, whatever the umask); throws std::system_error. Anything at the current file's
  // name but a regular file of this user is replaced by a new file; such a file that cannot be
  // opened is kept. One that this user may not write is renamed as a rotated file, counted
  // against the kept files, and a new one started, or, when that fails too, the lines go to
  // standard error; start_notice() then tells why.
  RotatingLogFile(std::filesystem::path dir, std::string stem, std::uint64_t limit,
                  std::size_t keep, Clock clock = std::chrono::steady_clock::now);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Writes one whole line straight to the file, rotating first when the current file has
  // grown past the limit. A rotation that fails is reported once on standard error and tried
  // again kLogRotateRetry later. While the current file cannot be opened (descriptors out, say),
  // each line goes to standard error and the next line tries again. Not synchronised: the
  // caller serialises.
  void write(std::string_view line);

  std::filesystem::path current_path() const;

  // Why the log did not go on in the current file it found, if it did not.
  const std::optional<std::string>& start_notice() const { return notice_; }

 private:
  std::error_code rename_current(std::filesystem::path& target) const;
  int open_current();  // 0 or the errno of the failure
  void reopen();
  void rotate();
  void delete_surplus_later() const;  // the rotated files past `keep_`, on a thread of their own

  std::filesystem::path dir_;
  std::string stem_;
  std::uint64_t limit_;
  std::size_t keep_;
  Clock clock_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool open_failed_ = false;  // reported once until an open succeeds
  std::optional<std::chrono::steady_clock::time_point> retry_at_;  // after a failed rotation
  std::optional<std::string> notice_;
};

}  // namespace zc
