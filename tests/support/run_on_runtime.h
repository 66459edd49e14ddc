#pragma once
// Running a coroutine on the async runtime from a test and waiting for its value.

#include <chrono>
#include <future>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async_runtime.h"
#include "support/work_bound.h"

namespace zc::test {

// Ends the test program when the coroutine has not finished within kWorkBound.
template <class T>
T run_on_runtime(boost::asio::awaitable<T> task) {
  // Futures need a default-constructible value.
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  auto future =
      boost::asio::co_spawn(runtime::io(), wrapped(std::move(task)), boost::asio::use_future);
  if (future.wait_for(kWorkBound) != std::future_status::ready) {
    give_up_on("a coroutine");
  }
  return std::move(*future.get());
}

}  // namespace zc::test
