#pragma once
// One HTTP GET whose body streams into a staged file beside a target path, chunk by chunk,
// so that no body is ever held whole in memory. The caller verifies the staged file and puts
// it in the target's place, or drops it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/program_end.h"
#include "platform/staged_file.h"
#include "service/http_get.h"

namespace zc {

struct FileFetchRequest {
  HttpGetRequest http;
  std::filesystem::path target;
  // A body that declares or reaches more bytes is refused.
  std::optional<std::uint64_t> max_bytes;
  // Heard once a 2xx head has arrived and the staged file exists, and after each chunk has
  // been written, with the bytes written so far.
  std::function<void(const HttpHead&)> on_head = nullptr;
  std::function<void(std::uint64_t written)> on_written = nullptr;
};

// What the staged file failed at, when the body reader stopped on it.
enum class StagedFileStep { create, write };

// A fetch is a job of the program (base/program_end.h): none starts once the program is
// ending, and one that runs then ends as cancelled, its staged file removed.
struct FileFetch {
  BodyStage stage = BodyStage::done;  // stopped: the staged file failed at `failed_step`
  StagedFileStep failed_step = StagedFileStep::create;
  std::string error;  // the HTTP client's or the operating system's description
  HttpHead head;      // once it arrived
  std::uint64_t written = 0;
  std::optional<JobScope> job;               // held until the staged file below has gone
  std::optional<platform::StagedFile> file;  // done: the whole body, not yet synced
};

FileFetch fetch_to_staged_file(const FileFetchRequest& request);

}  // namespace zc
