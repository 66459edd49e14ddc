#pragma once
// A FUSE mount that passes through to a folder and whose requests can be held, as those of a
// network folder whose server stopped answering (the program support/held_fuse.c). It needs root
// and /dev/fuse; where no mount can be made, mount() says why, for the test to skip.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace zc::test {

class HeldFuse {
 public:
  // Mounts a view of `backing`, for root and every user, on a fresh folder. The mount ends with
  // the thread that made it, at the latest.
  static Result<HeldFuse> mount(const std::filesystem::path& backing);

  HeldFuse(HeldFuse&&) noexcept;
  HeldFuse& operator=(HeldFuse&&) = delete;
  // Ends the file system, which answers the waiting requests with ENOTCONN, and unmounts.
  ~HeldFuse();

  const std::filesystem::path& path() const;
  // Every request from the return on waits until release().
  void hold();
  // Only closes (flush) and fsync wait.
  void hold_flush();
  // The waiting requests go on, later ones answer at once.
  void release();
  // Waits for a request to start waiting that no earlier call has waited for; false when none
  // did within `timeout`.
  bool wait_held(std::chrono::milliseconds timeout);
  // The requests that waited so far, in order, as "OP PATH" ("OP FROM TO" for rename and link).
  std::vector<std::string> held() const;

  struct State;

 private:
  explicit HeldFuse(std::unique_ptr<State> state);
  void command(const std::string& line);

  std::unique_ptr<State> state_;
};

}  // namespace zc::test
