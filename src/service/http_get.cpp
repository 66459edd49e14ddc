/*
 * Runs HTTP GETs through libcurl and sorts their ends into stages. http_get performs one hop at a
 * time and follows redirects itself, so each target is checked before it is contacted. During a
 * hop libcurl calls on_header and on_body, which share an Exchange with the loop and pass only the
 * final reply to the sink. read_bounded_body wraps a caller's sink with checks of status and size,
 * and http_fetch builds on it to gather a body in memory.
 */
#include "service/http_get.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/utf8_text.h"
#include "service/http_status.h"
#include "service/http_trust.h"

namespace zc {
namespace {

constexpr int kMaxRedirects = 10;
// A redirect's body is skipped; one longer than this ends the exchange.
constexpr std::size_t kMaxRedirectBody = std::size_t{1} << 20;

// curl_global_init must not race with itself in older libcurl builds; call_once also makes a
// second thread wait until the first has finished it.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// With the default port filled in, an https address without a port equals the same one with port
// 443, so a redirect between the two stays within the origin.
struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string port;    // the scheme's default when the address names none
  bool operator==(const Origin&) const = default;
};

// An address read by libcurl, whose parts are then taken one by one.
class ParsedUrl {
 public:
  explicit ParsedUrl(const std::string& url) : handle_(curl_url(), curl_url_cleanup) {
    if (handle_) {
      // A parse failure is kept in rc_ and reported by the first call of part().
      rc_ = curl_url_set(handle_.get(), CURLUPART_URL, url.c_str(), 0);
    }
  }

  Result<std::string> part(CURLUPart which, unsigned flags) const {
    if (!handle_) {
      return error_text("out of memory");
    }
    char* text = nullptr;
    CURLUcode rc = rc_ == CURLUE_OK ? curl_url_get(handle_.get(), which, &text, flags) : rc_;
    if (rc != CURLUE_OK) {
      return error_text(fmt::format("invalid address: {}", curl_url_strerror(rc)));
    }
    // libcurl allocated the text, so it is copied and then given back with curl_free.
    std::string value = text;
    curl_free(text);
    return value;
  }

 private:
  CurlUrl handle_;
  CURLUcode rc_ = CURLUE_OK;
};

// The origin of an absolute http or https address.
Result<Origin> http_origin(const std::string& url) {
  ParsedUrl parsed(url);
  auto part = [&](CURLUPart which, unsigned flags) -> Result<std::string> {
    auto value = parsed.part(which, flags);
    if (!value) {
      return std::move(value).take_error();
    }
    // Lower case makes the scheme test below and the comparison of origins independent of how an
    // address is spelled.
    return ascii_lowercase(*value);
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  if (!scheme) {
    return std::move(scheme).take_error();
  }
  if (*scheme != "http" && *scheme != "https") {
    return error_text(fmt::format("unsupported scheme `{}`", *scheme));
  }
  auto host = part(CURLUPART_HOST, 0);
  if (!host) {
    return std::move(host).take_error();
  }
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port) {
    return std::move(port).take_error();
  }
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

// A line break inside a value would end the header and begin another one. Reading the bytes as
// unsigned keeps those from 0x80 up, as in UTF-8 text, from counting as negative and so as control
// characters.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return false;
    }
  }
  return true;
}

// The request's header lines; `away` leaves out those bound to the request's origin.
Result<CurlList> header_lines(const std::vector<HttpHeader>& headers, bool away) {
  CurlList lines(nullptr, curl_slist_free_all);
  for (const HttpHeader& header : headers) {
    // Checked before the origin test, so a bad value fails the request even for a header that
    // would be left out.
    if (!valid_header_value(header.value)) {
      return error_text(fmt::format("invalid value for header `{}`", header.name));
    }
    if (away && header.origin_only) {
      continue;
    }
    // "Name;" is how libcurl sends a header with an empty value.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    curl_slist* appended = curl_slist_append(lines.get(), line.c_str());
    if (appended == nullptr) {
      return error_text("out of memory");
    }
    // curl_slist_append returns the head of the list, which is the old pointer unless the list was
    // empty. Ownership is released first because reset() would otherwise free the list just
    // extended. When the append fails, `lines` still owns the old list and frees it.
    lines.release();
    lines.reset(appended);
  }
  return lines;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one hop of the exchange.
struct Exchange {
  CURL* curl = nullptr;
  HttpReplySink* sink = nullptr;
  bool head_complete = false;  // the current reply's head has ended
  bool location = false;       // the current reply's head names a Location
  bool delivered = false;      // the final reply's head went to the sink
  bool redirecting = false;    // the current reply is a redirect whose body is skipped
  std::size_t skipped = 0;     // of the redirect's body
  // The sink's error text. This and `refused` are not reset between hops, since either one ends
  // the exchange.
  std::optional<std::string> stop;
  std::optional<std::string> refused;  // the exchange ends before a reply: why

  long status() const {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  // Whether the current reply is a redirect. Inside the body libcurl may not know the
  // redirect's target yet, so the head's own Location decides there.
  bool redirect_announced() const { return location && is_redirect_status(status()); }

  // Asked after the transfer, when libcurl has resolved a relative Location against the current
  // address. Without a target the reply is treated as final, whatever its status.
  std::optional<std::string> redirect_target() const {
    char* target = nullptr;
    if (!is_redirect_status(status()) ||
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr) {
      return std::nullopt;
    }
    return std::string(target);
  }

  // Hands the head to the sink; false when the sink refused.
  bool deliver_head() {
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    HttpHead head{status(), std::nullopt};
    // libcurl reports -1 for an undeclared length; cast unchecked it would become
    // 18446744073709551615.
    if (length >= 0) {
      head.content_length = static_cast<std::uint64_t>(length);
    }
    delivered = true;
    Status heard = sink->on_head(head);
    if (!heard) {
      stop = heard.error();
      return false;
    }
    return true;
  }
};

// libcurl calls this for each line of a head, the status line and the closing blank line included.
// Returning the full size lets the transfer go on.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // One hop can bring several heads, such as a 103 before the 200. Each status line starts
    // afresh, so a Location in an interim head does not count for the final one, and the blank
    // line after a 1xx does not complete the head.
    x.head_complete = false;
    x.location = false;
  } else if (std::string_view name = "location:";
             line.size() > name.size() && ascii_lowercase(line.substr(0, name.size())) == name &&
             !trim_unicode_space(line.substr(name.size())).empty()) {
    x.location = true;
  } else if ((line == "\r\n" || line == "\n") && x.status() >= 200) {
    x.head_complete = true;
  }
  return size * count;
}

// The first chunk decides where the body goes: a redirect's is counted and dropped, while another
// reply has its head delivered before its bytes. Returning 0 for a chunk makes libcurl end the
// transfer with a write error; the reason waits in `stop` or `refused`.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  std::size_t length = size * count;
  if (!x.delivered && !x.redirecting) {
    if (x.redirect_announced()) {
      x.redirecting = true;
    } else if (!x.deliver_head()) {
      return 0;
    }
  }
  if (x.redirecting) {
    // The sum is tested after adding the chunk: a total of 1048576 bytes still passes, 1048577
    // ends the exchange.
    x.skipped += length;
    if (x.skipped > kMaxRedirectBody) {
      x.refused = fmt::format("the redirect's body exceeds {} bytes", kMaxRedirectBody);
      return 0;
    }
    return length;
  }
  Status written = x.sink->on_chunk(std::string_view(data, length));
  if (!written) {
    x.stop = written.error();
    return 0;
  }
  return length;
}

// A nonzero result makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK. `user` points into
// the caller's request, which outlives the transfer.
int on_transfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& cancelled = *static_cast<const std::function<bool()>*>(user);
  return cancelled() ? 1 : 0;
}

// The error buffer is more specific than the code's general text but may be empty, and then the
// general text is used.
std::string describe(CURLcode rc, const char* detail) {
  std::string text = detail;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text.empty() ? curl_easy_strerror(rc) : text;
}

}  // namespace

bool is_success_status(long status) {
  return status >= 200 && status <= 299;
}

// Decoding comes before the split, so an encoded slash separates too: "/files/a%2Fb" gives "b". A
// path that ends in a slash gives an empty name.
Result<std::string> url_file_name(const std::string& url) {
  auto path = ParsedUrl(url).part(CURLUPART_PATH, CURLU_URLDECODE);
  if (!path) {
    return std::move(path).take_error();
  }
  return path->substr(path->rfind('/') + 1);
}

HttpGetOutcome http_get(const HttpGetRequest& request, HttpReplySink& sink) {
  auto failed = [](HttpGetStage stage, std::string error) {
    return HttpGetOutcome{stage, std::move(error)};
  };
  init_curl();
  auto origin = http_origin(request.url);
  if (!origin) {
    return failed(HttpGetStage::request_failed, origin.error());
  }
  // libcurl keeps only a pointer to this list. Declared before the handle, the list is destroyed
  // after it.
  auto headers = header_lines(request.headers, false);
  if (!headers) {
    return failed(HttpGetStage::request_failed, headers.error());
  }
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return failed(HttpGetStage::request_failed, "failed to create an HTTP handle");
  }
  char detail[CURL_ERROR_SIZE] = {};
  Exchange x;
  x.curl = curl.get();
  x.sink = &sink;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  // Keeps libcurl from using signals for its time-outs, which does not work with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are left to the loop below, which checks scheme and origin and chooses the headers
  // for each hop.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Decoded bytes would not add up to the declared length that read_bounded_body compares them
  // with.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  apply_tls_trust(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  if (request.cancelled) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request.cancelled);
    // libcurl calls the progress function only while NOPROGRESS is off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.stall_limit) {
    long seconds = static_cast<long>(request.stall_limit->count());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, seconds);
    // Less than 1 byte per second over `seconds` counts as a stall. Zero seconds would not mean an
    // instant failure: libcurl then uses its default connect time-out and makes no speed check.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds);
  }

  // Fixed once for all hops: with a time-out of 10 s and a first hop of 4 s, the second hop gets
  // about 6000 ms.
  auto deadline = std::chrono::steady_clock::now();
  if (request.timeout) {
    deadline += *request.timeout;
  }
  std::string url = request.url;
  std::string current_scheme = origin->scheme;
  bool away = false;  // a redirect has left the request's origin
  // Hop 0 is the request itself. A redirect received at hop 10 is refused, so at most 11 requests
  // go out.
  for (int hop = 0;; ++hop) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (request.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // libcurl reads a time-out of 0 as none at all, so a used-up deadline must not reach the
      // option. A remainder under 1 ms is cut to 0 and ends here too.
      if (left.count() <= 0) {
        return failed(HttpGetStage::request_failed, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
      }
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    x.head_complete = false;
    x.location = false;
    x.delivered = false;
    x.redirecting = false;
    x.skipped = 0;
    detail[0] = '\0';
    CURLcode rc = curl_easy_perform(h);
    // The callbacks' own reasons come before `rc`, which would show only a write error for them.
    if (x.stop) {
      return failed(HttpGetStage::stopped, *x.stop);
    }
    if (x.refused) {
      return failed(HttpGetStage::request_failed, *x.refused);
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      return failed(x.delivered ? HttpGetStage::body_failed : HttpGetStage::request_failed,
                    std::string(kCancelledText));
    }
    std::optional<std::string> target;
    if (!x.delivered && x.head_complete) {
      target = x.redirect_target();
    }
    if (target) {
      if (hop == kMaxRedirects) {
        return failed(HttpGetStage::request_failed, "too many redirects");
      }
      auto next = http_origin(*target);
      if (!next) {
        return failed(HttpGetStage::request_failed,
                      fmt::format("refused redirect to {}: {}", *target, next.error()));
      }
      // Compared with the hop just made, not with the first address: http to https is followed,
      // but a further step back to http is refused.
      if (current_scheme == "https" && next->scheme == "http") {
        return failed(HttpGetStage::request_failed,
                      fmt::format("refused redirect from https to http: {}", *target));
      }
      // `away` stays set for good: after a redirect from A to B and back to A, the origin_only
      // headers are still left out.
      if (!away && *next != *origin) {
        away = true;
        // The assignment frees the list the handle still points to, so the new one must be set
        // before the next transfer.
        headers = header_lines(request.headers, true);
        if (!headers) {
          return failed(HttpGetStage::request_failed, headers.error());
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
      }
      url = std::move(*target);
      current_scheme = std::move(next->scheme);
      continue;
    }
    // on_body does not run for a reply without a body, such as a 204, so its head is delivered
    // here. Without a complete head there was no reply to report.
    if (!x.delivered) {
      if (!x.head_complete) {
        return failed(HttpGetStage::request_failed, describe(rc, detail));
      }
      if (!x.deliver_head()) {
        return failed(HttpGetStage::stopped, *x.stop);
      }
    }
    curl_off_t length = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // A body cut short of a declared length counts as done here, and read_bounded_body detects it:
    // 60 of 100 bytes become short_body. Without a declared length nothing later could notice the
    // loss, so that case fails below.
    if (rc == CURLE_OK || (rc == CURLE_PARTIAL_FILE && length >= 0)) {
      return HttpGetOutcome{};
    }
    return failed(HttpGetStage::body_failed, describe(rc, detail));
  }
}

BodyRead read_bounded_body(const HttpGetRequest& request, std::optional<std::uint64_t> max_bytes,
                           const HttpReplySink& sink) {
  BodyRead read;
  // Why this reader refused, beside its text.
  BodyStage refusal = BodyStage::stopped;
  // Records this reader's own reason. A refusal by the caller's sink bypasses it, so `refusal`
  // keeps its initial value, stopped.
  auto refuse = [&](BodyStage stage, std::string text) -> Status {
    refusal = stage;
    return error_text(std::move(text));
  };
  auto too_large = [&] {
    return refuse(BodyStage::too_large, fmt::format("the body exceeds {} bytes", *max_bytes));
  };
  auto exceeds_bound = [&](std::uint64_t bytes) { return max_bytes && bytes > *max_bytes; };
  HttpReplySink bounded{[&](const HttpHead& head) -> Status {
                          // Stored before the checks, so a refused reply still reports its status,
                          // which http_fetch passes on.
                          read.head = head;
                          if (!is_success_status(head.status)) {
                            return refuse(BodyStage::refused_status, http_status_text(head.status));
                          }
                          if (head.content_length && exceeds_bound(*head.content_length)) {
                            return too_large();
                          }
                          return sink.on_head ? sink.on_head(head) : ok_status();
                        },
                        [&](std::string_view chunk) -> Status {
                          // With a bound of 1000 and 900 bytes received, a chunk of 100 passes;
                          // one of 101 is refused whole, neither handed on nor counted.
                          if (exceeds_bound(read.received + chunk.size())) {
                            return too_large();
                          }
                          if (sink.on_chunk) {
                            if (auto status = sink.on_chunk(chunk); !status) {
                              return status;
                            }
                          }
                          read.received += chunk.size();
                          return ok_status();
                        }};
  HttpGetOutcome outcome = http_get(request, bounded);
  read.error = std::move(outcome.error);
  switch (outcome.stage) {
    case HttpGetStage::done:
      // A reply that declared no length has nothing to compare and stays done.
      if (auto declared = read.head.content_length; declared && *declared != read.received) {
        read.stage = BodyStage::short_body;
        read.error = fmt::format("the body ended after {} of {} bytes", read.received, *declared);
      }
      break;
    case HttpGetStage::request_failed:
      read.stage = BodyStage::request_failed;
      break;
    case HttpGetStage::body_failed:
      read.stage = BodyStage::body_failed;
      break;
    case HttpGetStage::stopped:
      // http_get knows only that a handler refused; `refusal` tells which check it was.
      read.stage = refusal;
      break;
  }
  return read;
}

HttpFetch http_fetch(const HttpGetRequest& request, std::optional<std::uint64_t> max_bytes) {
  HttpFetch fetched;
  BodyRead read =
      read_bounded_body(request, max_bytes, {nullptr, [&](std::string_view chunk) -> Status {
                                               fetched.body.append(chunk);
                                               return ok_status();
                                             }});
  // Stays 0 when no head arrived.
  fetched.status = read.head.status;
  fetched.error = std::move(read.error);
  switch (read.stage) {
    case BodyStage::done:
      fetched.stage = HttpGetStage::done;
      break;
    case BodyStage::request_failed:
      fetched.stage = HttpGetStage::request_failed;
      break;
    case BodyStage::refused_status:
    // This sink refuses nothing, so a stopped fetch comes from a status outside 2xx.
    case BodyStage::stopped:
      fetched.stage = HttpGetStage::stopped;
      break;
    case BodyStage::too_large:
    case BodyStage::short_body:
    case BodyStage::body_failed:
      fetched.stage = HttpGetStage::body_failed;
      break;
  }
  if (fetched.stage != HttpGetStage::done) {
    // Chunks received before a failure are dropped, so a partial body cannot pass for a whole one.
    fetched.body.clear();
  }
  return fetched;
}

}  // namespace zc
