#include "local/zip_entry_reader.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace zc {
namespace {

constexpr std::size_t kArchiveReadBlock = 8192;

void put_le(std::string& out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

// The entry's directory record, then a zip64 end record, its locator and an end record whose
// fields all defer to the zip64 one, so that any offset fits.
std::string directory_of_one(const ZipIndex& index, const ZipIndexEntry& entry) {
  std::string out = index.directory.substr(entry.record_offset, entry.record_size);
  std::uint64_t zip64_end = index.directory_offset + out.size();
  put_le(out, 0x06064b50, 4);
  put_le(out, 44, 8);  // the size of the rest of the record
  put_le(out, 45, 2);  // made by, and needed: zip64
  put_le(out, 45, 2);
  put_le(out, 0, 4);  // this disk, and the directory's
  put_le(out, 0, 4);
  put_le(out, 1, 8);  // entries on this disk, and in all
  put_le(out, 1, 8);
  put_le(out, entry.record_size, 8);
  put_le(out, index.directory_offset, 8);
  put_le(out, 0x07064b50, 4);
  put_le(out, 0, 4);
  put_le(out, zip64_end, 8);
  put_le(out, 1, 4);  // disks
  put_le(out, 0x06054b50, 4);
  put_le(out, 0, 4);  // this disk, and the directory's
  put_le(out, 0xFFFF, 2);
  put_le(out, 0xFFFF, 2);
  put_le(out, 0xFFFFFFFF, 4);
  put_le(out, 0xFFFFFFFF, 4);
  put_le(out, 0, 2);  // comment length
  return out;
}

}  // namespace

// The archive's bytes before its directory, then `tail`.
struct ZipEntryReader::View {
  int fd;
  std::uint64_t data_end;
  std::string tail;
  std::uint64_t position = 0;
  std::array<char, kArchiveReadBlock> block{};

  std::uint64_t size() const { return data_end + tail.size(); }

  static la_ssize_t read(archive* a, void* data, const void** buffer) {
    auto& view = *static_cast<View*>(data);
    if (view.position >= view.data_end) {
      std::uint64_t at = std::min<std::uint64_t>(view.position - view.data_end, view.tail.size());
      *buffer = view.tail.data() + at;
      auto n = static_cast<la_ssize_t>(view.tail.size() - at);
      view.position += static_cast<std::uint64_t>(n);
      return n;
    }
    std::size_t wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>(view.block.size(), view.data_end - view.position));
    ssize_t n = 0;
    do {
      n = pread(view.fd, view.block.data(), wanted, static_cast<off_t>(view.position));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      archive_set_error(a, errno, "%s", std::strerror(errno));
      return ARCHIVE_FATAL;
    }
    *buffer = view.block.data();
    view.position += static_cast<std::uint64_t>(n);
    return n;
  }

  static la_int64_t seek(archive*, void* data, la_int64_t offset, int whence) {
    auto& view = *static_cast<View*>(data);
    la_int64_t base = whence == SEEK_SET   ? 0
                      : whence == SEEK_CUR ? static_cast<la_int64_t>(view.position)
                                           : static_cast<la_int64_t>(view.size());
    if (offset < -base) {
      return ARCHIVE_FATAL;
    }
    view.position = static_cast<std::uint64_t>(base + offset);
    return static_cast<la_int64_t>(view.position);
  }
};

ErrorText archive_failure(archive* a) {
  // libarchive reports system failures with their errno, and format problems with EILSEQ (its
  // ARCHIVE_ERRNO_FILE_FORMAT on Linux), EINVAL or -1.
  int error = archive_errno(a);
  if (error > 0 && error != EILSEQ && error != EINVAL) {
    return error_text(std::string("i/o error: ") + std::strerror(error));
  }
  const char* detail = archive_error_string(a);
  return error_text(std::string("invalid Zip archive: ") + (detail ? detail : "unreadable entry"));
}

ZipEntryReader::ZipEntryReader(std::unique_ptr<View> view,
                               std::unique_ptr<archive, ArchiveFree> reader, archive_entry* header)
    : view_(std::move(view)), archive_(std::move(reader)), header_(header) {}

ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

Result<ZipEntryReader> ZipEntryReader::open(int fd, const ZipIndex& index,
                                            const ZipIndexEntry& entry) {
  auto view = std::make_unique<View>(
      View{.fd = fd, .data_end = index.directory_offset, .tail = directory_of_one(index, entry)});
  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  archive* a = reader.get();
  archive_read_support_format_zip_seekable(a);
  archive_read_set_callback_data(a, view.get());
  archive_read_set_read_callback(a, View::read);
  archive_read_set_seek_callback(a, View::seek);
  if (archive_read_open1(a) != ARCHIVE_OK) {
    return archive_failure(a);
  }
  archive_entry* header = nullptr;
  int r = archive_read_next_header(a, &header);
  if (r == ARCHIVE_EOF) {
    return error_text("invalid Zip archive: an entry of the central directory is missing");
  }
  // Warnings concern libarchive's own conversion of the names, which are decoded elsewhere.
  if (r < ARCHIVE_WARN) {
    return archive_failure(a);
  }
  return ZipEntryReader(std::move(view), std::move(reader), header);
}

}  // namespace zc
