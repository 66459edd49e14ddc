#include "support/run_program.h"

#include "platform/process.h"
#include "support/run_on_runtime.h"

namespace zc::test {

ProgramRun run_program(const std::vector<std::string>& argv) {
  auto run = [](std::vector<std::string> argv) -> boost::asio::awaitable<ProgramRun> {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    auto child = platform::spawn_process(argv.front(), args, platform::OnDrop::kill_tree);
    if (!child) {
      co_return ProgramRun{};
    }
    auto output = co_await platform::collect_output(*child);
    if (!output) {
      co_return ProgramRun{};
    }
    co_return ProgramRun{output->code, std::move(output->out), std::move(output->err)};
  };
  return run_on_runtime(run(argv));
}

}  // namespace zc::test
