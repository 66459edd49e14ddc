/*
 * Turns a command's callback into a plain return value by waiting on a future that the callback
 * fulfils.
 */
#include "support/call_helpers.h"

#include <memory>

#include "support/work_bound.h"

namespace zc::test {

std::optional<Answer> call_command(std::span<const Command> table, AppHandle& app,
                                   const std::string& name, std::optional<json> args) {
  // Shared with the callback, which keeps it alive as long as it needs it. A second answer would
  // make set_value throw.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  CommandCall call{name, std::move(args), [promise](bool ok, json value) {
                     promise->set_value(Answer{ok, std::move(value)});
                   }};
  if (!dispatch_in(table, std::move(call), app)) {
    return std::nullopt;
  }
  if (future.wait_for(kWorkBound) != std::future_status::ready) {
    give_up_on("command " + name);
  }
  return future.get();
}

}  // namespace zc::test
