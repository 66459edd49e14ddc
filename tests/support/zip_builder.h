#pragma once
// Builds zip archives byte by byte for tests, including malformed ones: any stored name, any
// method number, the encryption and UTF-8 flags, and a wrong CRC.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zc::test {

enum ZipMethod : std::uint16_t {
  kStored = 0,
  kDeflate = 8,
  kDeflate64 = 9,
  kBzip2 = 12,
  kLzma = 14,
  kZstd = 93,
  kXz = 95,
};

struct ZipEntrySpec {
  std::string name;  // stored bytes, unchanged
  std::string data;  // the entry's content before compression
  std::uint16_t method = kStored;
  bool utf8_name = false;
  bool encrypted = false;
  std::optional<std::uint32_t> crc;          // overrides the computed CRC-32
  std::optional<std::uint32_t> size;         // overrides the listed uncompressed size
  std::optional<std::uint32_t> unix_mode;    // e.g. 0120777 for a symbolic link
  bool zip64 = false;                        // sizes and offset in the zip64 extra field
  std::optional<std::string> central_extra;  // replaces the directory's extra field
  // Compressed bytes written in place of the data compressed with `method` (for methods this
  // builder cannot compress).
  std::optional<std::string> raw;
};

// The whole archive: local headers with their data, then the central directory. The
// directory lists the entries by the indices of `directory_order` (an index may repeat);
// empty: in the order given.
std::string build_zip(const std::vector<ZipEntrySpec>& entries,
                      const std::vector<std::size_t>& directory_order = {});

// Writes bytes to a file.
void write_file(const std::string& path, const std::string& bytes);

}  // namespace zc::test
