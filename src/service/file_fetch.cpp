#include "service/file_fetch.h"

#include "platform/process.h"
#include "service/http_status.h"

namespace zc {

FileFetch fetch_to_staged_file(const FileFetchRequest& request) {
  FileFetch fetch;
  // Why the sink refused, beside its text.
  FileFetchStage refusal = FileFetchStage::done;
  auto refuse = [&](FileFetchStage stage, std::string text) -> Status {
    refusal = stage;
    return error_text(std::move(text));
  };
  auto exceeds_bound = [&](std::uint64_t bytes) {
    return request.max_bytes && bytes > *request.max_bytes;
  };

  HttpReplySink sink{
      [&](const HttpHead& head) -> Status {
        fetch.head = head;
        if (!is_success_status(head.status)) {
          return refuse(FileFetchStage::refused_status, http_status_text(head.status));
        }
        if (head.content_length && exceeds_bound(*head.content_length)) {
          return refuse(FileFetchStage::too_large, "");
        }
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
        if (exceeds_bound(fetch.written + chunk.size())) {
          return refuse(FileFetchStage::too_large, "");
        }
        if (int error = fetch.file->write(chunk); error != 0) {
          return refuse(FileFetchStage::write_failed, platform::os_error_text(error));
        }
        fetch.written += chunk.size();
        if (request.on_written) {
          request.on_written(fetch.written);
        }
        return ok_status();
      }};

  HttpGetOutcome outcome = http_get(request.http, sink);
  switch (outcome.stage) {
    case HttpGetStage::done:
      return fetch;
    case HttpGetStage::request_failed:
      fetch.stage = FileFetchStage::request_failed;
      break;
    case HttpGetStage::body_failed:
      fetch.stage = FileFetchStage::body_failed;
      break;
    case HttpGetStage::stopped:
      fetch.stage = refusal;
      break;
  }
  fetch.error = std::move(outcome.error);
  fetch.file.reset();
  return fetch;
}

}  // namespace zc
