#pragma once
// One HTTP GET on a fresh libcurl handle, run on the calling thread. Only http and https
// addresses are fetched; redirects are followed (at most 10), never to another scheme and
// never from https to http, and their bodies (up to 1 MiB each) are skipped. Bodies arrive as
// sent: no content decoding.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zc {

struct HttpHeader {
  std::string name;
  std::string value;  // sent as it is; a control character other than tab refuses the request
  // Sent only to the request's own origin (scheme, host and port): dropped for the rest of
  // the exchange once a redirect leads elsewhere.
  bool origin_only = false;
};

struct HttpGetRequest {
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order
  // For the whole exchange, redirects included; none waits for ever.
  std::optional<std::chrono::milliseconds> timeout;
  // Ends the exchange when no byte has arrived for this long, connecting included.
  std::optional<std::chrono::seconds> stall_limit = std::nullopt;
  // Asked about once a second or more often while the exchange runs, stalled or not; true
  // ends it with the text kCancelledText.
  std::function<bool()> cancelled = nullptr;
};

inline constexpr std::string_view kCancelledText = "cancelled";

struct HttpHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // as the final reply declares it
};

// Hears the final reply: its head once, then each body chunk in arrival order. An error text
// from either ends the exchange with that text.
struct HttpReplySink {
  std::function<Status(const HttpHead&)> on_head;
  std::function<Status(std::string_view chunk)> on_chunk;
};

enum class HttpGetStage {
  done,            // the body ended; also when it ended short of its declared length
  request_failed,  // no reply head: bad address, refused redirect, connection, TLS, time-out
  body_failed,     // the body failed after the head had arrived
  stopped,         // the sink refused
};

struct HttpGetOutcome {
  HttpGetStage stage = HttpGetStage::done;
  std::string error;  // the failure's description, or the sink's text when stopped
};

HttpGetOutcome http_get(const HttpGetRequest& request, HttpReplySink& sink);

// A 2xx reply's body held to an optional bound and to the length its head declares.
enum class BodyStage {
  done,            // the whole body arrived
  request_failed,  // no reply head (see HttpGetStage::request_failed)
  refused_status,  // the reply's status is not 2xx; its body is not read
  too_large,       // the body declared or reached more than the bound
  short_body,      // the body ended before its declared length
  body_failed,     // the body failed after its head
  stopped,         // the sink refused
};

struct BodyRead {
  BodyStage stage = BodyStage::done;
  std::string error;  // the failure's description, or the sink's text when stopped
  HttpHead head;      // once it arrived
  std::uint64_t received = 0;
};

// `sink` hears the head of a 2xx reply within the bound, then each chunk that keeps the body
// within it; either handler may be empty.
BodyRead read_bounded_body(const HttpGetRequest& request, std::optional<std::uint64_t> max_bytes,
                           const HttpReplySink& sink);

// A whole body in memory, for small documents.
struct HttpFetch {
  // done: `body` holds the whole body of a 2xx reply. stopped: the reply's status was not
  // 2xx and its body was not read; `error` is the status text. A body of another length than
  // declared, or longer than the bound, counts as body_failed.
  HttpGetStage stage = HttpGetStage::done;
  std::string error;
  long status = 0;  // the final reply's status, once its head arrived
  std::string body;
};

HttpFetch http_fetch(const HttpGetRequest& request,
                     std::optional<std::uint64_t> max_bytes = std::nullopt);

bool is_success_status(long status);

// The last segment of an address's path, percent-decoded: "zephyr-cast" for
// "https://host/releases/zephyr-cast?t=1".
Result<std::string> url_file_name(const std::string& url);

}  // namespace zc
