#include "platform/mount_table.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "platform/kernel_file.h"

namespace zc::platform {
namespace {

namespace fs = std::filesystem;

// The file systems kept on this machine's disks or in its memory. Any other type, a FUSE
// file system ("fuse", "fuseblk", "fuse.*") or one reached through the network (nfs, cifs,
// smb3, 9p, ceph, glusterfs, afs, ...), may wait on a server without bound.
constexpr std::string_view kLocalTypes[] = {
    "bcachefs", "btrfs", "erofs", "exfat",  "ext2",  "ext3",    "ext4",  "f2fs",
    "hfsplus",  "jfs",   "msdos", "nilfs2", "ntfs3", "overlay", "ramfs", "reiserfs",
    "squashfs", "tmpfs", "udf",   "vfat",   "xfs",   "zfs",
};

// The table writes a space, tab, newline and backslash in a path as \040, \011, \012, \134.
std::string decode_octal_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    text.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t end = line.find(' ', at);
    if (end == std::string_view::npos) {
      end = line.size();
    }
    if (end > at) {
      fields.push_back(line.substr(at, end - at));
    }
    at = end + 1;
  }
  return fields;
}

// "36 35 98:0 /root /point options [optional fields...] - type source super-options"
std::optional<Mount> parse_line(std::string_view line) {
  std::vector<std::string_view> fields = fields_of(line);
  constexpr std::size_t kPointField = 4;
  constexpr std::size_t kFirstOptionalField = 6;
  if (fields.size() <= kFirstOptionalField) {
    return std::nullopt;
  }
  auto separator = std::find(fields.begin() + kFirstOptionalField, fields.end(), "-");
  if (separator == fields.end() || std::next(separator) == fields.end()) {
    return std::nullopt;
  }
  fs::path point = decode_octal_escapes(fields[kPointField]);
  if (!point.is_absolute()) {
    return std::nullopt;
  }
  return Mount{point.lexically_normal(), std::string(*std::next(separator))};
}

// Whether `path` is `point` or lies below it, by whole components.
bool holds(const fs::path& point, const fs::path& path) {
  return std::mismatch(point.begin(), point.end(), path.begin(), path.end()).first == point.end();
}

std::ptrdiff_t depth(const fs::path& path) {
  return std::distance(path.begin(), path.end());
}

}  // namespace

MountTable parse_mount_info(std::string_view text) {
  MountTable mounts;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (auto mount = parse_line(text.substr(at, end - at))) {
      mounts.push_back(std::move(*mount));
    }
    at = end + 1;
  }
  return mounts;
}

MountTable this_process_mounts() {
  return parse_mount_info(kernel_file_text("/proc/self/mountinfo"));
}

bool on_local_file_system(const MountTable& mounts, const fs::path& path) {
  if (!path.is_absolute() || path != path.lexically_normal()) {
    return false;
  }
  const Mount* holder = nullptr;
  for (const Mount& mount : mounts) {
    if (holds(mount.point, path) &&
        (holder == nullptr || depth(mount.point) >= depth(holder->point))) {
      holder = &mount;
    }
  }
  return holder != nullptr && std::ranges::find(kLocalTypes, holder->type) != std::end(kLocalTypes);
}

}  // namespace zc::platform
