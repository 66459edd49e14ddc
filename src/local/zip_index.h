#pragma once
// The central directory of a zip archive: each entry's stored name bytes, flags, method and
// sizes, as the archive lists them. The entries' data is read by libarchive.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace zc {

struct ZipIndexEntry {
  std::string raw_name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;

  bool encrypted() const { return (flags & 0x0001) != 0; }
  bool utf8_name() const { return (flags & 0x0800) != 0; }
};

// The entries of the archive open as `fd`, in central-directory order (zip64 included).
// Errors: "i/o error: {}" when reading fails, "invalid Zip archive: {}" for a malformed
// directory.
Result<std::vector<ZipIndexEntry>> read_zip_index(int fd);

}  // namespace zc
