#include "platform/mount_table.h"

#include <algorithm>
#include <charconv>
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

std::optional<int> number_of(std::string_view field) {
  int number = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), number);
  if (error != std::errc() || end != field.data() + field.size()) {
    return std::nullopt;
  }
  return number;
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
  std::optional<int> id = number_of(fields[0]);
  std::optional<int> parent = number_of(fields[1]);
  fs::path point = decode_octal_escapes(fields[kPointField]);
  if (!id || !parent || !point.is_absolute()) {
    return std::nullopt;
  }
  return Mount{*id, *parent, point.lexically_normal(), std::string(*std::next(separator))};
}

// Whether the mount `mount` lies on is in `mounts`.
bool parent_in_table(const MountTable& mounts, const Mount& mount) {
  return std::ranges::any_of(mounts, [&mount](const Mount& other) {
    return &other != &mount && other.id == mount.parent;
  });
}

// The mount that a look at `point` reaches from the mount `below` that holds its folder (none:
// no mount holds it): the last mounted at `point` on `below`, then the last mounted there on
// that one, and so on; `below` itself when nothing is mounted there on it.
const Mount* top_mount_at(const MountTable& mounts, const fs::path& point, const Mount* below) {
  // One mount climbed per step: a table whose mounts lie on each other in a ring ends too.
  for (std::size_t step = 0; step < mounts.size(); ++step) {
    const Mount* over = nullptr;
    for (const Mount& mount : mounts) {
      if (&mount != below && mount.point == point &&
          (below != nullptr ? mount.parent == below->id : !parent_in_table(mounts, mount))) {
        over = &mount;
      }
    }
    if (over == nullptr) {
      break;
    }
    below = over;
  }
  return below;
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

bool is_absolute_normal(const fs::path& path) {
  // The native texts: paths compare equal by their names, whatever separators lie between.
  return path.is_absolute() && path.native() == path.lexically_normal().native() &&
         (path.has_filename() || path == path.root_path());
}

const Mount* mount_holding(const MountTable& mounts, const fs::path& path) {
  if (!is_absolute_normal(path)) {
    return nullptr;
  }
  const Mount* holder = nullptr;
  fs::path folder;
  for (const fs::path& name : path) {
    folder /= name;
    holder = top_mount_at(mounts, folder, holder);
  }
  return holder;
}

bool on_local_file_system(const MountTable& mounts, const fs::path& path) {
  const Mount* holder = mount_holding(mounts, path);
  return holder != nullptr && std::ranges::find(kLocalTypes, holder->type) != std::end(kLocalTypes);
}

}  // namespace zc::platform
