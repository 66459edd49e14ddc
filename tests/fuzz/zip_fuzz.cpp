// The zip index and the entry reader over the bytes as an archive file: their errors carry the
// documented prefixes, every entry lies within what was read, and an archive that libarchive's
// own seekable reader lists whole is listed alike, entry for entry.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "fuzz_check.h"
#include "local/zip_entry_reader.h"
#include "local/zip_index.h"

namespace {

// The bytes that an entry's data is read for at most: enough to pass every block of the view.
constexpr std::size_t kMaxDataBytes = 1 << 20;

bool has_reader_prefix(const std::string& error) {
  return error.starts_with("invalid Zip archive: ") || error.starts_with("i/o error: ");
}

std::string name_of(archive_entry* header) {
  const char* name = archive_entry_pathname(header);
  return name ? name : "<no name>";
}

// Reads the entry's data through the reader to its end, an error, or the bound.
void drain(archive* a) {
  std::array<char, 8192> block;
  std::size_t total = 0;
  while (total < kMaxDataBytes) {
    la_ssize_t n = archive_read_data(a, block.data(), block.size());
    if (n <= 0) {
      return;
    }
    total += static_cast<std::size_t>(n);
  }
}

// Stored, deflate and bzip2 data decode in bounded memory; the LZMA, XZ and Zstandard decoders
// allocate the window that the entry's header asks for, up to 4 GiB, which is theirs to bound.
bool bounded_decoder(std::uint16_t method) {
  return method == 0 || method == 8 || method == 12;
}

struct Listing {
  bool whole = false;  // read to its end without an error
  std::vector<std::string> names;
};

// libarchive's seekable zip reader over the same bytes.
Listing libarchive_listing(std::string_view bytes) {
  Listing listing;
  archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK) {
    archive_entry* header = nullptr;
    int r;
    while ((r = archive_read_next_header(a, &header)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
      listing.names.push_back(name_of(header));
    }
    listing.whole = r == ARCHIVE_EOF;
  }
  archive_read_free(a);
  return listing;
}

// Whether the archive has one end record, and the directory ends where it (or the zip64 end
// record before it) begins. libarchive takes the offsets of an archive whose directory lies
// elsewhere as shifted by the difference, as a self-extracting archive's are.
bool plain_layout(std::string_view bytes, const zc::ZipIndex& index) {
  constexpr std::string_view kEnd = "PK\x05\x06";
  std::size_t end = bytes.find(kEnd);
  if (end == std::string_view::npos || bytes.find(kEnd, end + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view after = bytes.substr(
      std::min<std::uint64_t>(index.directory_offset + index.directory.size(), bytes.size()));
  return after.starts_with(kEnd) || after.starts_with("PK\x06\x06");
}

// The agreement rule: for an archive of the plain layout, when libarchive lists it whole, our
// index and every entry read as well, and both find as many entries, both list the same names,
// as often each. (libarchive ignores the end record's count of entries and leaves out records
// it cannot place.)
void check_agreement(std::string_view bytes, const zc::ZipIndex& index, const Listing& theirs,
                     std::vector<std::string> ours) {
  if (!plain_layout(bytes, index) || !theirs.whole || theirs.names.size() != ours.size()) {
    return;
  }
  std::vector<std::string> expected = theirs.names;
  std::sort(expected.begin(), expected.end());
  std::sort(ours.begin(), ours.end());
  FUZZ_CHECK(ours == expected);
}

int archive_file() {
  static int fd = memfd_create("zip_fuzz", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = archive_file();
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));

  auto index = zc::read_zip_index(fd);
  if (!index) {
    FUZZ_CHECK(has_reader_prefix(index.error()));
    return 0;
  }
  FUZZ_CHECK(index->directory_offset + index->directory.size() <= size);
  std::vector<std::string> names;
  bool all_opened = true;
  for (const zc::ZipIndexEntry& entry : index->entries) {
    FUZZ_CHECK(entry.record_size >= 46 + entry.raw_name.size());
    FUZZ_CHECK(entry.record_offset + entry.record_size <= index->directory.size());
    auto reader = zc::ZipEntryReader::open(fd, *index, entry);
    if (!reader) {
      FUZZ_CHECK(has_reader_prefix(reader.error()));
      all_opened = false;
      continue;
    }
    names.push_back(name_of(reader->header()));
    if (bounded_decoder(entry.method)) {
      drain(reader->reader());
    }
  }
  if (all_opened) {
    std::string_view bytes = zc::fuzz::text_of(data, size);
    check_agreement(bytes, *index, libarchive_listing(bytes), std::move(names));
  }
  return 0;
}
