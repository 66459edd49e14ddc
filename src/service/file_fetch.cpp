/*
 * Streams one GET into a staged file: the head handler creates the file, the chunk handler appends
 * to it, and read_bounded_body drives both on the calling thread. An end other than done drops the
 * file before the result is returned, so a result carries a file only with the stage done.
 */
#include "service/file_fetch.h"

#include "platform/process.h"

namespace zc {

FileFetch fetch_to_staged_file(const FileFetchRequest& request) {
  FileFetch fetch;
  auto job = JobScope::enter();
  if (!job) {
    fetch.stage = BodyStage::request_failed;
    fetch.error = kCancelledText;
    return fetch;
  }
  fetch.job.emplace(std::move(*job));
  HttpGetRequest http = request.http;
  // Replaces a check the caller may have set in request.http: here only the end of the program
  // cancels the transfer.
  http.cancelled = program_ending;
  auto refuse = [&](StagedFileStep step, std::string text) -> Status {
    fetch.failed_step = step;
    return error_text(std::move(text));
  };

  HttpReplySink sink{[&](const HttpHead& head) -> Status {
                       auto staged = platform::StagedFile::create(request.target);
                       if (!staged) {
                         return refuse(StagedFileStep::create, staged.error());
                       }
                       fetch.file.emplace(std::move(staged).value());
                       if (request.on_head) {
                         request.on_head(head);
                       }
                       return ok_status();
                     },
                     [&](std::string_view chunk) -> Status {
                       // The file exists by now: http_get delivers the head before the first
                       // chunk, and a refused head ends the exchange.
                       if (int error = fetch.file->write(chunk); error != 0) {
                         return refuse(StagedFileStep::write, platform::os_error_text(error));
                       }
                       fetch.written += chunk.size();
                       if (request.on_written) {
                         request.on_written(fetch.written);
                       }
                       return ok_status();
                     }};

  BodyRead read = read_bounded_body(http, request.max_bytes, sink);
  fetch.head = read.head;
  fetch.stage = read.stage;
  if (fetch.stage == BodyStage::done) {
    return fetch;
  }
  fetch.error = std::move(read.error);
  fetch.file.reset();
  return fetch;
}

}  // namespace zc
