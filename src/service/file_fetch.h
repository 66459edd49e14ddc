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

enum class FileFetchStage {
  done,            // the whole body arrived
  request_failed,  // no reply head (see HttpGetStage::request_failed)
  refused_status,  // the reply's status is not 2xx; `error` is its status text
  create_failed,   // the staged file could not be created
  body_failed,     // the body failed after its head
  write_failed,    // writing the staged file failed
  too_large,       // the body declared or reached more than `max_bytes`
  short_body,      // the body ended before its declared length
};

struct FileFetch {
  FileFetchStage stage = FileFetchStage::done;
  std::string error;  // the HTTP client's or the operating system's description
  HttpHead head;      // once it arrived
  std::uint64_t written = 0;
  std::optional<platform::StagedFile> file;  // done: the whole body, not yet finished
};

FileFetch fetch_to_staged_file(const FileFetchRequest& request);

}  // namespace zc
