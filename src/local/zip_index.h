#pragma once
// The central directory of a zip archive: each entry's stored name bytes, flags, method and
// sizes, as the archive lists them. The entries' data is read by libarchive.

#include <cstddef>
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
  // Where its record lies within the directory's bytes.
  std::size_t record_offset = 0;
  std::size_t record_size = 0;

  bool encrypted() const { return (flags & 0x0001) != 0; }
  bool utf8_name() const { return (flags & 0x0800) != 0; }
};

struct ZipIndex {
  std::vector<ZipIndexEntry> entries;  // in central-directory order
  std::string directory;               // the central directory's bytes
  // Where the directory begins: the entries' headers and data lie before it.
  std::uint64_t directory_offset = 0;
};

// The central directory of the archive open as `fd` (zip64 included). Errors: "i/o error: {}"
// when reading fails, "invalid Zip archive: {}" for a malformed directory.
Result<ZipIndex> read_zip_index(int fd);

}  // namespace zc
