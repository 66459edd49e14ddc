#pragma once
// The single entry through which the page reaches the back end's own commands.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/app_handle.h"
#include "base/async_runtime.h"
#include "base/folder_call.h"
#include "base/program_end.h"
#include "base/result.h"
#include "command_args.h"

namespace zc {

// Answers a call exactly once: ok with the value, or a rejection whose value is the error
// text as a JSON string. May be called from any thread.
using Responder = std::function<void(bool ok, json value)>;

struct CommandCall {
  std::string name;
  std::optional<json> args;  // empty when the call carried a raw byte payload
  Responder respond;
};

enum class CommandMode { sync, folder, async };

struct Command {
  std::string_view name;
  CommandMode mode;
  std::function<void(CommandCall&, AppHandle&)> run;
};

// Answers the call and returns true, or returns false without answering when no command of
// the table has exactly this name.
bool dispatch_command(CommandCall call, AppHandle& app);
bool dispatch_in(std::span<const Command> table, CommandCall call, AppHandle& app);

// The program's command table.
std::span<const Command> command_table();

namespace dispatch_detail {

void answer(const Responder& respond, Result<json> result);
// Logs an exception that escaped a body as a panic and rejects the call with its text.
void answer_panic(const Responder& respond, std::exception_ptr error);

// Runs body(steps) -> Result<json> as a call on `folder` (base/folder_call.h) and answers with
// its result, as a panic when it throws, or with the folder's error once one step has waited
// `bound`. The job scope, when given, is held until the call has answered.
void answer_folder_call(Responder respond, std::filesystem::path folder,
                        std::function<Result<json>(FolderSteps&)> body, std::optional<JobScope> job,
                        std::chrono::milliseconds bound);

// Reads the arguments in order; the first error wins.
template <class... Readers>
Result<std::tuple<typename Readers::type...>> read_all(const CallArgs& call,
                                                       const Readers&... readers) {
  std::optional<ErrorText> failure;
  std::tuple<std::optional<typename Readers::type>...> values;
  auto take = [&](auto& slot, const auto& reader) {
    if (failure) {
      return;
    }
    auto r = reader.read(call);
    if (r) {
      slot = std::move(r).value();
    } else {
      failure = std::move(r).take_error();
    }
  };
  std::apply([&](auto&... slots) { (take(slots, readers), ...); }, values);
  if (failure) {
    return std::move(*failure);
  }
  return std::apply(
      [](auto&... slots) { return std::tuple<typename Readers::type...>(std::move(*slots)...); },
      values);
}

// Answers with what work() -> Result<json> gives, or as a panic when it throws.
template <class Work>
void answer_guarded(const Responder& respond, Work&& work) {
  try {
    answer(respond, work());
  } catch (...) {
    answer_panic(respond, std::current_exception());
  }
}

// Reads the arguments, runs body(app, args...) -> Result<json> and answers the call.
template <class Body, class... Readers>
void run_sync_body(const CommandCall& call, AppHandle& app, const Body& body,
                   const Readers&... readers) {
  auto args = read_all(CallArgs{call.name, call.args}, readers...);
  if (!args) {
    answer(call.respond, std::move(args).take_error());
    return;
  }
  answer_guarded(call.respond, [&] {
    return std::apply([&](auto&&... a) { return body(app, std::move(a)...); },
                      std::move(args).value());
  });
}

}  // namespace dispatch_detail

// A command run on the calling thread: body(app, args...) -> Result<json>.
template <class Body, class... Readers>
Command sync_command(std::string_view name, Body body, Readers... readers) {
  return Command{name, CommandMode::sync, [=](CommandCall& call, AppHandle& app) {
                   dispatch_detail::run_sync_body(call, app, body, readers...);
                 }};
}

// The folder that a folder command's calls are on, named from their read arguments without
// touching any file: `pick(app, args...) -> std::filesystem::path`. With `job`, a call holds a
// job scope until it answers, so that the ending program waits for it, and none starts once the
// program is ending. `bound` is how long one step of a call may wait.
template <class Pick>
struct FolderOf {
  Pick pick;
  bool job = false;
  std::chrono::milliseconds bound = kFolderStepBound;
};

// Pickers: the path argument at `I` names the folder, or an entry of it.
template <std::size_t I>
struct FolderArg {
  std::filesystem::path operator()(AppHandle&, const auto&... args) const {
    return std::get<I>(std::forward_as_tuple(args...));
  }
};
template <std::size_t I>
struct EntryArg {
  std::filesystem::path operator()(AppHandle& app, const auto&... args) const {
    return folder_of_entry(FolderArg<I>{}(app, args...));
  }
};

// A command on a folder that the page names, which may wait in the kernel without end: body(app,
// steps, args...) -> Result<json> runs on a thread of its own, ticking `steps` after each of its
// calls on the folder that returned, and the call answers with its result, or with "The folder
// {folder} does not answer" once one step has waited the bound. The calling thread (the event
// loop) goes on at once.
template <class Pick, class Body, class... Readers>
Command folder_command(std::string_view name, FolderOf<Pick> on, Body body, Readers... readers) {
  return Command{
      name, CommandMode::folder, [=](CommandCall& call, AppHandle& app) {
        auto args = dispatch_detail::read_all(CallArgs{call.name, call.args}, readers...);
        if (!args) {
          dispatch_detail::answer(call.respond, std::move(args).take_error());
          return;
        }
        std::optional<JobScope> job = on.job ? JobScope::enter() : std::nullopt;
        if (on.job && !job) {
          dispatch_detail::answer(call.respond, error_text(call.name + ": the program is ending"));
          return;
        }
        std::filesystem::path folder =
            std::apply([&](const auto&... a) { return on.pick(app, a...); }, *args);
        dispatch_detail::answer_folder_call(
            std::move(call.respond), std::move(folder),
            [body, &app, taken = std::move(args).value()](FolderSteps& steps) {
              return std::apply([&](const auto&... a) { return body(app, steps, a...); }, taken);
            },
            std::move(job), on.bound);
      }};
}

// A command run as a task of the async runtime: body(app, args...) ->
// boost::asio::awaitable<Result<json>>.
template <class Body, class... Readers>
Command async_command(std::string_view name, Body body, Readers... readers) {
  return Command{
      name, CommandMode::async, [=](CommandCall& call, AppHandle& app) {
        auto task = [body, readers..., call = std::move(call),
                     &app]() mutable -> boost::asio::awaitable<void> {
          auto args = dispatch_detail::read_all(CallArgs{call.name, call.args}, readers...);
          if (!args) {
            dispatch_detail::answer(call.respond, std::move(args).take_error());
            co_return;
          }
          std::exception_ptr error;
          try {
            auto result = co_await std::apply(
                [&](auto&&... a) { return body(app, std::move(a)...); }, std::move(args).value());
            dispatch_detail::answer(call.respond, std::move(result));
          } catch (...) {
            error = std::current_exception();
          }
          if (error) {
            dispatch_detail::answer_panic(call.respond, error);
          }
        };
        boost::asio::co_spawn(runtime::io(), std::move(task), boost::asio::detached);
      }};
}

}  // namespace zc
