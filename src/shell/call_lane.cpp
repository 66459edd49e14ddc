#include "shell/call_lane.h"

#include <boost/asio/post.hpp>

#include "base/async_runtime.h"
#include "shell/main_thread.h"

namespace zc::shell {

void CallLane::add(std::size_t bytes, Read read, Deliver deliver) {
  if (closed_) {
    return;
  }
  auto entry = std::make_shared<Entry>(Entry{std::move(deliver), std::nullopt});
  entries_.push_back(entry);
  if (bytes <= kReadAsideBytes) {
    entry->read = read();
    drain();
    return;
  }
  boost::asio::post(runtime::blocking_pool(),
                    [self = shared_from_this(), entry, read = std::move(read)]() mutable {
                      auto result = std::make_shared<Result<json>>(read());
                      // Only the main thread holds the lane from here on.
                      post_to_main([self = std::move(self), entry = std::move(entry), result] {
                        entry->read = std::move(*result);
                        self->drain();
                      });
                    });
}

void CallLane::close() {
  closed_ = true;
  entries_.clear();
}

void CallLane::drain() {
  while (!closed_ && !entries_.empty() && entries_.front()->read) {
    std::shared_ptr<Entry> entry = std::move(entries_.front());
    entries_.pop_front();
    entry->deliver(std::move(*entry->read));
  }
}

}  // namespace zc::shell
