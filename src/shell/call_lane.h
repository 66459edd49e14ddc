#pragma once
// The page's calls in the order they came: each is read (checked and parsed) and then handed
// on, on the main thread, in arrival order. A large call is read on the blocking pool, so that
// its size does not hold the main loop; calls behind it wait for it, to keep their order.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "base/json_read.h"
#include "base/result.h"

namespace zc::shell {

class CallLane : public std::enable_shared_from_this<CallLane> {
 public:
  using Read = std::function<Result<json>()>;
  using Deliver = std::function<void(Result<json>)>;

  // Calls of more bytes are read off the main thread.
  static constexpr std::size_t kReadAsideBytes = 256 << 10;

  // Main thread only. `deliver` runs on the main thread once this call and every earlier one
  // have been read and handed on.
  void add(std::size_t bytes, Read read, Deliver deliver);

  // Main thread only. Drops what waits; reads still running deliver nothing.
  void close();

 private:
  struct Entry {
    Deliver deliver;
    std::optional<Result<json>> read;
  };
  void drain();

  std::deque<std::shared_ptr<Entry>> entries_;
  bool closed_ = false;
};

}  // namespace zc::shell
