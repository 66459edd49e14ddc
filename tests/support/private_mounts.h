#pragma once
// Mounts that a test makes in a mount namespace of its own process, seen by no other process
// and gone with it: for a body run in_fresh_process. Mounting needs the right to (root).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zc::test {

// Why this process cannot have mounts of its own, as a child of it finds; none when it can.
std::optional<std::string> private_mounts_refused();

class PrivateMounts {
 public:
  // Moves this process into a mount namespace of its own whose mounts propagate nowhere; its
  // threads made afterwards share it.
  PrivateMounts();
  ~PrivateMounts();  // unmounts what it mounted, the last first
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  // The error when this process could not have a mount namespace of its own.
  const Status& entered() const { return entered_; }
  // Mounts a new tmpfs at the folder `point`.
  Status tmpfs(const std::filesystem::path& point);
  // Mounts the folder `folder` again over itself, read-only.
  Status read_only_bind(const std::filesystem::path& folder);

 private:
  Status entered_;
  std::vector<std::filesystem::path> points_;
};

// The ID of the mount that a look at `path` reaches, as the kernel tells it; none when `path`
// cannot be opened.
std::optional<int> kernel_mount_id(const std::filesystem::path& path);

}  // namespace zc::test
