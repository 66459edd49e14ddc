#include "support/pending_call.h"

#include <memory>
#include <stdexcept>

#include "support/work_bound.h"

namespace zc::test {

std::future<Answer> start_command(AppHandle& app, std::string name, json args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  CommandCall call{std::move(name), std::move(args), [promise](bool ok, json value) {
                     promise->set_value(Answer{ok, std::move(value)});
                   }};
  if (!dispatch_command(std::move(call), app)) {
    throw std::runtime_error("no such command");
  }
  return future;
}

Answer answer_of(std::future<Answer>& future) {
  if (future.wait_for(kWorkBound) != std::future_status::ready) {
    give_up_on("a command");
  }
  return future.get();
}

}  // namespace zc::test
