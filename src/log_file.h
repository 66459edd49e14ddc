#pragma once
// The log's current file "{stem}_rCURRENT.log", rotated by size into
// "{stem}_r%Y-%m-%d_%H-%M-%S.log" (with "_NN" when that name is taken), keeping the newest
// rotated files and deleting older ones on a background thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zc {

class RotatingLogFile {
 public:
  // Creates the folder and opens the current file for appending; throws std::system_error.
  RotatingLogFile(std::filesystem::path dir, std::string stem, std::uint64_t limit,
                  std::size_t keep);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Writes one whole line straight to the file, rotating first when the current file has
  // grown past the limit. Not synchronised: the caller serialises.
  void write(std::string_view line);

  std::filesystem::path current_path() const;

 private:
  void open_current();
  void rotate();

  std::filesystem::path dir_;
  std::string stem_;
  std::uint64_t limit_;
  std::size_t keep_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace zc
