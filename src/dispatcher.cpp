#include "dispatcher.h"

#include <array>

#include "download.h"
#include "frontend_log.h"
#include "init_log.h"

namespace zc {

namespace dispatch_detail {

void answer(const Responder& respond, Result<json> result) {
  if (result) {
    respond(true, std::move(result).value());
  } else {
    respond(false, json(result.error()));
  }
}

void answer_panic(const Responder& respond, std::exception_ptr error) {
  PanicInfo info = describe_panic(error);
  log_panic(info);
  respond(false, json(info.payload));
}

}  // namespace dispatch_detail

std::span<const Command> command_table() {
  static const auto table = std::to_array<Command>({
      async_command("download_file", download_file, TextArg{"url"}, TextArg{"path"}),
      async_command("write_frontend_logs", write_frontend_logs,
                    ListArg<FrontendLogRecord>{"records", read_frontend_log_record}),
  });
  return table;
}

bool dispatch_in(std::span<const Command> table, CommandCall call, AppHandle& app) {
  for (const Command& command : table) {
    if (command.name == call.name) {
      command.run(call, app);
      return true;
    }
  }
  return false;
}

bool dispatch_command(CommandCall call, AppHandle& app) {
  return dispatch_in(command_table(), std::move(call), app);
}

}  // namespace zc
