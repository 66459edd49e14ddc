#include "local/zip_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace zc {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxCommentSize = 0xFFFF;

ErrorText invalid(std::string_view detail) {
  return error_text("invalid Zip archive: " + std::string(detail));
}

std::uint64_t le(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = size; i-- > 0;) {
    v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return v;
}

Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return error_text(std::string("i/o error: ") + std::strerror(errno));
    }
    if (n == 0) {
      return invalid("unexpected end of file");
    }
    done += static_cast<std::size_t>(n);
  }
  return out;
}

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

// Replaces the saturated fields of a classic end record with those of the zip64 record.
Status read_zip64_end(int fd, std::uint64_t end_offset, Directory& dir) {
  if (end_offset < 20) {
    return invalid("missing zip64 end of central directory locator");
  }
  auto locator = read_at(fd, end_offset - 20, 20);
  if (!locator) {
    return std::move(locator).take_error();
  }
  if (le(*locator, 0, 4) != kZip64LocatorSignature) {
    return invalid("missing zip64 end of central directory locator");
  }
  auto record = read_at(fd, le(*locator, 8, 8), 56);
  if (!record) {
    return std::move(record).take_error();
  }
  if (le(*record, 0, 4) != kZip64EndSignature) {
    return invalid("invalid zip64 end of central directory record");
  }
  dir.entries = le(*record, 32, 8);
  dir.size = le(*record, 40, 8);
  dir.offset = le(*record, 48, 8);
  return ok_status();
}

// Applies the zip64 extra field (id 1) to the fields that the fixed header saturated.
void apply_zip64_extra(std::string_view extra, ZipIndexEntry& entry) {
  std::size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    auto id = le(extra, pos, 2);
    auto size = static_cast<std::size_t>(le(extra, pos + 2, 2));
    if (pos + 4 + size > extra.size()) {
      return;
    }
    if (id == 1) {
      std::string_view field = extra.substr(pos + 4, size);
      std::size_t at = 0;
      for (std::uint64_t* value :
           {&entry.uncompressed_size, &entry.compressed_size, &entry.local_header_offset}) {
        if (*value == 0xFFFFFFFF && at + 8 <= field.size()) {
          *value = le(field, at, 8);
          at += 8;
        }
      }
      return;
    }
    pos += 4 + size;
  }
}

}  // namespace

Result<ZipIndex> read_zip_index(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return error_text(std::string("i/o error: ") + std::strerror(errno));
  }
  auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode)) {
    auto probe = read_at(fd, 0, 1);
    if (!probe) {
      return std::move(probe).take_error();
    }
  }
  if (file_size < kEndSize) {
    return invalid("could not find central directory end");
  }
  std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndSize + kMaxCommentSize));
  auto tail = read_at(fd, file_size - tail_size, tail_size);
  if (!tail) {
    return std::move(tail).take_error();
  }
  std::size_t end_pos = std::string_view::npos;
  for (std::size_t pos = tail_size - kEndSize + 1; pos-- > 0;) {
    if (le(*tail, pos, 4) == kEndSignature) {
      end_pos = pos;
      break;
    }
  }
  if (end_pos == std::string_view::npos) {
    return invalid("could not find central directory end");
  }
  std::uint64_t end_offset = file_size - tail_size + end_pos;
  Directory dir{le(*tail, end_pos + 10, 2), le(*tail, end_pos + 12, 4), le(*tail, end_pos + 16, 4)};
  if (dir.entries == 0xFFFF || dir.size == 0xFFFFFFFF || dir.offset == 0xFFFFFFFF) {
    if (auto status = read_zip64_end(fd, end_offset, dir); !status) {
      return std::move(status).take_error();
    }
  }
  if (dir.offset > end_offset || dir.size > end_offset - dir.offset) {
    return invalid("central directory lies outside the file");
  }
  auto central = read_at(fd, dir.offset, static_cast<std::size_t>(dir.size));
  if (!central) {
    return std::move(central).take_error();
  }
  ZipIndex index;
  index.directory_offset = dir.offset;
  std::vector<ZipIndexEntry>& entries = index.entries;
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < dir.entries; ++i) {
    if (pos + 46 > central->size() || le(*central, pos, 4) != kCentralSignature) {
      return invalid("invalid central directory file header");
    }
    ZipIndexEntry entry;
    entry.flags = static_cast<std::uint16_t>(le(*central, pos + 8, 2));
    entry.method = static_cast<std::uint16_t>(le(*central, pos + 10, 2));
    entry.compressed_size = le(*central, pos + 20, 4);
    entry.uncompressed_size = le(*central, pos + 24, 4);
    auto name_size = static_cast<std::size_t>(le(*central, pos + 28, 2));
    auto extra_size = static_cast<std::size_t>(le(*central, pos + 30, 2));
    auto comment_size = static_cast<std::size_t>(le(*central, pos + 32, 2));
    entry.local_header_offset = le(*central, pos + 42, 4);
    if (pos + 46 + name_size + extra_size + comment_size > central->size()) {
      return invalid("invalid central directory file header");
    }
    entry.raw_name = central->substr(pos + 46, name_size);
    apply_zip64_extra(std::string_view(*central).substr(pos + 46 + name_size, extra_size), entry);
    entry.record_offset = pos;
    entry.record_size = 46 + name_size + extra_size + comment_size;
    pos += entry.record_size;
    entries.push_back(std::move(entry));
  }
  index.directory = std::move(*central);
  return index;
}

}  // namespace zc
