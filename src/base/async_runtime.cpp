#include "base/async_runtime.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace zc::runtime {
namespace {

struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  boost::asio::thread_pool blocking{4};

  Runtime() {
    unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) {
      std::thread([this] { io.run(); }).detach();
    }
  }
};

// Never destroyed: worker threads may still be busy while the process exits.
Runtime& instance() {
  static Runtime* runtime = new Runtime;
  return *runtime;
}

}  // namespace

boost::asio::io_context& io() {
  return instance().io;
}
boost::asio::thread_pool& blocking_pool() {
  return instance().blocking;
}

}  // namespace zc::runtime
