/*
 * Answers questions about processes from glibc's saved program name and from Linux's /proc, which
 * is read afresh on each call, so no state is kept.
 */
#include "platform/process_info.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace zc::platform {

std::filesystem::path executable_path() {
  // glibc keeps argv[0] as given at start-up.
  return std::filesystem::path(program_invocation_name);
}

std::vector<std::string> launch_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> args;
  // Empty arguments survive: "a\0\0b\0" gives "a", "" and "b", and the final NUL adds no fourth.
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) {
      end = all.size();
    }
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::optional<std::uint64_t> bytes_read_by(std::uint32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/io", pid));
  constexpr std::string_view kKey = "rchar: ";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(kKey)) {
      continue;
    }
    std::uint64_t bytes = 0;
    const char* end = line.data() + line.size();
    auto [at, error] = std::from_chars(line.data() + kKey.size(), end, bytes);
    // Trailing characters or a value past 64 bits give none, not a partial count.
    if (error != std::errc() || at != end) {
      return std::nullopt;
    }
    return bytes;
  }
  // Also reached when the file could not be opened, as for a process already gone.
  return std::nullopt;
}

}  // namespace zc::platform
