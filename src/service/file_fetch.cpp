#include "service/file_fetch.h"

#include "platform/process.h"

namespace zc {

FileFetch fetch_to_staged_file(const FileFetchRequest& request) {
  FileFetch fetch;
  // Why the sink refused, beside its text.
  FileFetchStage refusal = FileFetchStage::done;
  auto refuse = [&](FileFetchStage stage, std::string text) -> Status {
    refusal = stage;
    return error_text(std::move(text));
  };

  HttpReplySink sink{[&](const HttpHead& head) -> Status {
                       auto staged = platform::StagedFile::create(request.target);
                       if (!staged) {
                         return refuse(FileFetchStage::create_failed, staged.error());
                       }
                       fetch.file.emplace(std::move(staged).value());
                       if (request.on_head) {
                         request.on_head(head);
                       }
                       return ok_status();
                     },
                     [&](std::string_view chunk) -> Status {
                       if (int error = fetch.file->write(chunk); error != 0) {
                         return refuse(FileFetchStage::write_failed,
                                       platform::os_error_text(error));
                       }
                       fetch.written += chunk.size();
                       if (request.on_written) {
                         request.on_written(fetch.written);
                       }
                       return ok_status();
                     }};

  BodyRead read = read_bounded_body(request.http, request.max_bytes, sink);
  fetch.head = read.head;
  switch (read.stage) {
    case BodyStage::done:
      return fetch;
    case BodyStage::request_failed:
      fetch.stage = FileFetchStage::request_failed;
      break;
    case BodyStage::refused_status:
      fetch.stage = FileFetchStage::refused_status;
      break;
    case BodyStage::too_large:
      fetch.stage = FileFetchStage::too_large;
      break;
    case BodyStage::short_body:
      fetch.stage = FileFetchStage::short_body;
      break;
    case BodyStage::body_failed:
      fetch.stage = FileFetchStage::body_failed;
      break;
    case BodyStage::stopped:
      fetch.stage = refusal;
      break;
  }
  fetch.error = std::move(read.error);
  fetch.file.reset();
  return fetch;
}

}  // namespace zc
