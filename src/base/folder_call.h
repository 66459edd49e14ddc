#pragma once
// Calls on folders that the page or the user names. On a network or FUSE file system such a call
// can wait in the kernel without end, and a thread that waits there cannot be freed: so each call
// runs on a thread of its own and holds only its caller. A call whose current step has waited
// the step bound answers that its folder does not answer; its thread is left to the kernel,
// counted against no other call, and its late result is dropped.

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.h"

namespace zc {

// How long one step of a folder call may wait before the call answers without it.
inline constexpr std::chrono::milliseconds kFolderStepBound{30'000};

// "The folder {folder} does not answer".
std::string folder_not_answering(const std::filesystem::path& folder);

// The folder that holds the entry `path` names: its parent, or the current folder for a bare
// name.
std::filesystem::path folder_of_entry(const std::filesystem::path& path);

// The clock of a call's steps: a body that makes many system calls on the folder (a copy, block
// by block) ticks it after each one that returned, so that only a step still waiting counts
// against the bound. Safe from any thread.
class FolderSteps {
 public:
  FolderSteps();
  void step();
  std::chrono::steady_clock::time_point last_step() const;

 private:
  std::atomic<std::chrono::steady_clock::rep> last_;
};

// What a folder call answers: the body's result, or, rethrown, what the body threw.
template <class T>
using FolderAnswer = std::function<Result<T>()>;

namespace folder_call_detail {

// Runs `work(steps, claim)` on a thread of its own and watches its steps on the runtime's
// timers. `claim()` answers true once, for the first of the work's end and the bound; when the
// bound comes first, `on_bound` runs on the runtime with the folder's error text.
void run(std::filesystem::path folder, std::chrono::milliseconds bound,
         std::function<void(FolderSteps&, const std::function<bool()>& claim)> work,
         std::function<void(ErrorText)> on_bound);

}  // namespace folder_call_detail

// Runs `body(steps) -> Result<T>` on a thread of its own; `done` runs exactly once, on that
// thread or on the runtime, with the answer.
template <class T>
void start_folder_call(std::filesystem::path folder, std::function<Result<T>(FolderSteps&)> body,
                       std::function<void(FolderAnswer<T>)> done,
                       std::chrono::milliseconds bound = kFolderStepBound) {
  auto answer = std::make_shared<std::function<void(FolderAnswer<T>)>>(std::move(done));
  folder_call_detail::run(
      std::move(folder), bound,
      [body = std::move(body), answer](FolderSteps& steps, const std::function<bool()>& claim) {
        std::exception_ptr error;
        std::optional<Result<T>> value;
        try {
          value.emplace(body(steps));
        } catch (...) {
          error = std::current_exception();
        }
        if (!claim()) {
          return;  // answered at the bound already
        }
        auto shared = std::make_shared<std::optional<Result<T>>>(std::move(value));
        (*answer)([error, shared]() -> Result<T> {
          if (error) {
            std::rethrow_exception(error);
          }
          return std::move(**shared);
        });
      },
      [answer](ErrorText text) {
        auto shared = std::make_shared<ErrorText>(std::move(text));
        (*answer)([shared]() -> Result<T> { return *shared; });
      });
}

// The same for a coroutine, which resumes on its own executor; what the body threw is rethrown
// there.
template <class T>
boost::asio::awaitable<Result<T>> folder_call(std::filesystem::path folder,
                                              std::function<Result<T>(FolderSteps&)> body,
                                              std::chrono::milliseconds bound = kFolderStepBound) {
  auto initiate = [&](auto handler) {
    using Handler = decltype(handler);
    auto held = std::make_shared<Handler>(std::move(handler));
    start_folder_call<T>(
        std::move(folder), std::move(body),
        [held](FolderAnswer<T> take) {
          auto executor = boost::asio::get_associated_executor(*held);
          boost::asio::post(executor,
                            [held, take = std::move(take)] { std::move (*held)(std::move(take)); });
        },
        bound);
  };
  FolderAnswer<T> take = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                              void(FolderAnswer<T>)>(
      initiate, boost::asio::use_awaitable);
  co_return take();
}

}  // namespace zc
