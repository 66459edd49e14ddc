#include "platform/write_refusals.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "platform/process.h"

namespace zc::platform {

namespace {

// Errors that a write, close or open for writing of a regular file meets only by its folder:
// full or over quota, a file past the file system's size limit (FAT32's 4 GiB), the disk's
// error, a read-only mount, the permissions of the folder or of the server, and a FUSE or
// network folder whose server went away, dropped the file or did not answer. ENODEV and ENXIO
// are left out, being also what a missing GPU answers, and so is ECONNRESET, a socket's error
// that network file systems turn into one of those here.
constexpr std::array kWriteRefusals = {ENOSPC, EDQUOT,       EIO,       EFBIG,
                                       EROFS,  EACCES,       EPERM,     ENOTCONN,
                                       ESTALE, ECONNABORTED, ETIMEDOUT, EHOSTDOWN};

}  // namespace

bool is_write_refusal(std::string_view reason) {
  static const std::array texts = [] {
    std::array<std::string, kWriteRefusals.size()> filled;
    std::ranges::transform(kWriteRefusals, filled.begin(), os_error_text);
    return filled;
  }();
  return std::ranges::find(texts, reason) != texts.end();
}

}  // namespace zc::platform
