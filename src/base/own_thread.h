#pragma once
// Running blocking work on a thread of its own, so that a call that may block for long (a
// stalled download) holds neither the worker threads nor the blocking pool.

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zc {

// Runs `work()` on a new detached thread and resumes the awaiting coroutine on its own
// executor with the result; an exception thrown by the work is rethrown in the coroutine.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_on_own_thread(Work work) {
  using Value = std::invoke_result_t<Work&>;
  auto initiate = [work = std::move(work)](auto handler) mutable {
    std::thread([work = std::move(work), handler = std::move(handler)]() mutable {
      std::exception_ptr error;
      std::optional<Value> value;
      try {
        value.emplace(work());
      } catch (...) {
        error = std::current_exception();
      }
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::post(executor,
                        [handler = std::move(handler), error, value = std::move(value)]() mutable {
                          std::move(handler)(error, std::move(value));
                        });
    }).detach();
  };
  std::optional<Value> value =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<Value>)>(
          std::move(initiate), boost::asio::use_awaitable);
  co_return std::move(*value);
}

}  // namespace zc
