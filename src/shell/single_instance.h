#pragma once
// One running instance per user: an flock-ed lock file and a Unix socket in a private folder
// (0700) below $XDG_RUNTIME_DIR (or, where its path is too long for a socket, in the temporary
// folder). A later launch hands its arguments and working folder to the
// running instance over the socket and ends. An instance that ends takes no launch from the
// end's beginning; a later launch then waits for its lock and runs in its place.

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zc::shell {

class AcceptLoop;

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

// How long a later launch tries to reach the running instance and waits for its answer, or for
// the lock of an instance that ends (longer than the end's wind-down), how long the running
// instance reads one launch, and how many launches it reads at once.
struct InstanceBounds {
  std::chrono::seconds patience{20};
  std::chrono::seconds read{5};
  std::size_t readers{32};
};

class SingleInstance {
 public:
  using Callback = std::function<void(const SecondLaunch&)>;

  // Takes the guard in `dir` (created 0700 when missing; it must belong to this user and be
  // private). When another instance holds it, that instance is told about this launch (with
  // as many of the arguments as fit one message) and the answer is null; this takes the guard
  // when that instance ends first, and gives up with an error text when that instance refuses
  // the launch or neither answers nor ends within the bounds' patience; the error tells when
  // that instance was ending (it no longer listened). `on_second` runs on
  // the main thread's event loop for every later launch whose peer is this same user; each
  // launch is read without blocking that loop, within a bound of size and the bounds' read
  // time, and answered.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& dir,
                                                         const SecondLaunch& self,
                                                         Callback on_second,
                                                         InstanceBounds bounds = {});
  // Releases the lock, after stop_accepting().
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The instance ends: the socket is removed and closed, and launches being read are dropped
  // unanswered, so that every later launch waits for the lock. The lock stays held.
  void stop_accepting();

 private:
  struct Reader;  // one later launch being read
  SingleInstance() = default;
  void take(GSocket* socket);

  int lock_fd_ = -1;
  GSocket* listener_ = nullptr;
  std::unique_ptr<AcceptLoop> acceptor_;
  std::filesystem::path socket_path_;
  Callback on_second_;
  InstanceBounds bounds_;
  std::set<Reader*> readers_;
};

// The guard's folder for an application identifier: <runtime_dir>/<identifier>; where that
// would make the socket's path longer than the system takes, a private folder of the same
// name in the temporary folder, its name ending with the user's id and a digest of
// `runtime_dir`, so that each runtime folder still has a guard of its own.
std::filesystem::path instance_dir(std::string_view identifier,
                                   const std::filesystem::path& runtime_dir);
// The same below $XDG_RUNTIME_DIR.
std::filesystem::path instance_dir(std::string_view identifier);

}  // namespace zc::shell
