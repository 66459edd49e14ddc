/*
 * Maps a command name to the code that runs it and brings the outcome back through the call's
 * responder. dispatch_command searches a static table, and the entry's wrapper reads the
 * arguments, runs the body and ends in answer or answer_panic. Folder commands pass through
 * answer_folder_call, which also ties an optional job scope to the answer.
 */
#include "dispatcher.h"

#include <array>

#include "engine/ffmpeg_batch.h"
#include "engine/ffmpeg_runner.h"
#include "engine/hardware_encoders.h"
#include "engine/job_answers.h"
#include "engine/video_probe.h"
#include "local/file_commands.h"
#include "local/frontend_log.h"
#include "local/init_log.h"
#include "service/download.h"
#include "service/libs_check.h"
#include "service/request_util.h"
#include "service/support.h"
#include "service/updater.h"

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

void answer_folder_call(Responder respond, std::filesystem::path folder,
                        std::function<Result<json>(FolderSteps&)> body, std::optional<JobScope> job,
                        std::chrono::milliseconds bound) {
  // Behind a shared pointer the scope can be emptied from inside the callback below, whose own
  // captures are const. An empty optional, for a command without a job, goes the same way and its
  // reset does nothing.
  auto held = std::make_shared<std::optional<JobScope>>(std::move(job));
  start_folder_call<json>(
      std::move(folder), std::move(body),
      [respond = std::move(respond), held](FolderAnswer<json> take) {
        std::optional<Result<json>> result;
        std::exception_ptr error;
        try {
          result.emplace(take());
        } catch (...) {
          // Only kept here and handed on after the catch block, so that a result and an exception
          // both pass the reset below before respond runs.
          error = std::current_exception();
        }
        // The job ends with the answer, whether the body or the bound gave it: a thread the
        // kernel holds does not hold the program's end.
        held->reset();
        if (error) {
          answer_panic(respond, error);
        } else {
          answer(respond, std::move(*result));
        }
      },
      bound);
}

}  // namespace dispatch_detail

std::span<const Command> command_table() {
  // Built at the first call and kept until the program ends, so the returned span stays valid. The
  // text in each reader is the key in the call's JSON, and the readers must stand in the order of
  // the body's parameters. FolderArg and EntryArg count the same readers from zero: for
  // unzip_file, FolderArg<1> is `destDir`, not `zipPath`. The `true` beside it makes the call hold
  // a job scope, so it is refused once the program is ending.
  static const auto table = std::to_array<Command>({
      sync_command("get_uid", get_uid),
      folder_command("open_dir", FolderOf{FolderArg<0>{}}, open_dir, PathTextArg{"path"}),
      folder_command("unzip_file", FolderOf{FolderArg<1>{}, true}, unzip_file,
                     PathTextArg{"zipPath"}, PathTextArg{"destDir"}),
      folder_command("read_directory", FolderOf{FolderArg<0>{}}, read_directory,
                     PathTextArg{"path"}),
      folder_command("check_file_exists", FolderOf{EntryArg<0>{}}, check_file_exists,
                     PathTextArg{"path"}),
      folder_command("grant_permission", FolderOf{grant_folder}, grant_permission,
                     PathTextArg{"path"}),
      async_command("get_server_url", get_server_url),
      async_command("download_file", download_file, NulFreeTextArg{"url"}, PathTextArg{"path"}),
      async_command("check_tauri_update", check_tauri_update),
      async_command("install_and_relaunch_update", install_and_relaunch_update),
      async_command("check_libs_update", check_libs_update),
      async_command("support_summary", support_summary),
      async_command("support_tickets", support_tickets, OptionalU32Arg{"page"}),
      async_command("support_ticket_detail", support_ticket_detail, TextArg{"ticketId"}),
      async_command("support_reply", support_reply, TextArg{"ticketId"}, TextArg{"message"}),
      async_command("support_close_ticket", support_close_ticket, TextArg{"ticketId"}),
      async_command("support_create_ticket", support_create_ticket, TextArg{"subject"},
                    TextArg{"message"}, TextArg{"contactEmail"}, TextArg{"language"},
                    BoolArg{"attachLog"}),
      async_command("write_frontend_logs", write_frontend_logs,
                    ListArg<FrontendLogRecord>{"records", read_frontend_log_record}),
      sync_command("stop_ffmpeg", stop_ffmpeg),
      sync_command("ffmpeg_batch_token", ffmpeg_batch_token),
      async_command("execute_ffmpeg", execute_ffmpeg, NulFreeJsonArg{"requestData"},
                    OptionalTextArg{"jobId"}, OptionalU64Arg{"batchToken"}),
      async_command("ffmpeg_job_answer", ffmpeg_job_answer, TextArg{"jobId"}),
      async_command("probe_video", probe_video, PathTextArg{"filePath"}, TextArg{"fileName"}),
      async_command("detect_encoders", detect_encoders),
  });
  return table;
}

// The first match wins, so a second entry with the same name would not be reached. Without a match
// the responder is not called, and since `call` is taken by value, a caller that moved it in needs
// its own copy of the responder to answer.
bool dispatch_in(std::span<const Command> table, CommandCall call, AppHandle& app) {
  for (const Command& command : table) {
    if (command.name == call.name) {
      // The entry may move the call's contents out, as async commands do, so nothing may read
      // `call` after this.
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
