#pragma once
// The async runtime: worker threads serving asynchronous command bodies, and a pool for
// blocking work. Both start on first use and live until the process ends.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zc::runtime {

boost::asio::io_context& io();
boost::asio::thread_pool& blocking_pool();

// Runs the task on a strand of its own and waits for it. Parts of the task that run at the
// same time, such as the two sides of an awaitable operator, then never run on two threads at
// once, which the operators' cancellation needs.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> task) {
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  std::optional<T> value = co_await boost::asio::co_spawn(
      boost::asio::make_strand(io()), wrapped(std::move(task)), boost::asio::use_awaitable);
  co_return std::move(*value);
}

}  // namespace zc::runtime
