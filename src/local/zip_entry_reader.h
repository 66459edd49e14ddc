#pragma once
// The data of one entry of an indexed zip archive, through libarchive's seekable zip reader.
// The reader is opened on a view of the archive that holds its bytes up to the central
// directory and then, in place of the directory, the entry's own record and an end record:
// it finds that entry alone, so that each entry costs the same wherever the directory lists
// it, and a directory in any order is read in one pass.

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "base/result.h"
#include "local/zip_index.h"

namespace zc {

// libarchive's last failure on `a`: "i/o error: {}" for a system failure, "invalid Zip archive:
// {}" for a defect of the archive.
ErrorText archive_failure(archive* a);

class ZipEntryReader {
 public:
  // Reads the header of `entry` from the archive open as `fd`; its data is next to be read.
  static Result<ZipEntryReader> open(int fd, const ZipIndex& index, const ZipIndexEntry& entry);
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  archive* reader() const { return archive_.get(); }
  archive_entry* header() const { return header_; }

 private:
  struct View;
  struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
  };

  ZipEntryReader(std::unique_ptr<View> view, std::unique_ptr<archive, ArchiveFree> reader,
                 archive_entry* header);

  std::unique_ptr<View> view_;  // outlives the reader, which reads through it
  std::unique_ptr<archive, ArchiveFree> archive_;
  archive_entry* header_;
};

}  // namespace zc
