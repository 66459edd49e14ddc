#pragma once
// Running a coroutine on the async runtime from a test and waiting for its value.

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async_runtime.h"

namespace zc::test {

// Throws when the coroutine has not finished within `limit`.
template <class T>
T run_on_runtime(boost::asio::awaitable<T> task,
                 std::chrono::seconds limit = std::chrono::seconds(60)) {
  // Futures need a default-constructible value.
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  auto future =
      boost::asio::co_spawn(runtime::io(), wrapped(std::move(task)), boost::asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("the coroutine did not finish in time");
  }
  return std::move(*future.get());
}

}  // namespace zc::test
