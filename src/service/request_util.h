#pragma once
// The back end's client for the maker's web service: base address, application name, the
// identification headers and one JSON request over a process-wide libcurl client.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/app_handle.h"
#include "base/json_read.h"
#include "base/result.h"

namespace zc {

// The service's address when SERVER_URL is unset (a build setting).
inline constexpr std::string_view kDefaultServerUrl = ZC_DEFAULT_SERVER_URL;
inline constexpr std::string_view kDefaultAppName = "ZephyrCast";

// APP_VERSION: set once by the setup hook; later calls are ignored.
void set_app_version(std::string version);
// The stored version, or "unknown" before it was set.
std::string client_version();

// SERVER_URL (or the built-in address) without trailing '/'; read on every call.
std::string api_base_url();
// APP_NAME, or "ZephyrCast"; read on every call.
std::string app_name();

struct ApiError {
  enum class Kind { http, io, json, message, not_found };
  Kind kind = Kind::message;
  std::string text;  // the inner error's text, or the message
};
std::string api_error_to_string(const ApiError& error);

using ApiResult = std::variant<json, ApiError>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Trims the value (Unicode white space) and puts it under `name`, replacing an earlier value;
// "Invalid client API header" when the trimmed value holds a control character other than tab.
Status insert_api_header(HeaderList& headers, std::string_view name, std::string_view value);

struct HttpLimits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds total;  // from connecting until the body is read
};
inline constexpr HttpLimits kServiceLimits{std::chrono::seconds(10), std::chrono::seconds(30)};
// Far above any reply of the service; a longer reply body is refused unread.
inline constexpr std::uint64_t kMaxReplyBytes = std::uint64_t{16} << 20;

struct HttpRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<std::string> json_body;  // sent with Content-Type application/json
};

struct HttpResponse {
  // The client's error when no complete reply head arrived.
  std::optional<std::string> transport_error;
  long status = 0;
  std::string content_type;
  std::string body;
  // The client's error when the body could not be read whole after the head, or was longer
  // than kMaxReplyBytes.
  std::optional<std::string> body_error;
};

// A libcurl client whose requests share one pool of connections, TLS sessions and name
// look-ups.
class HttpClient {
 public:
  explicit HttpClient(HttpLimits limits);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Runs one request on the calling thread.
  HttpResponse perform(const HttpRequest& request) const;

 private:
  struct Share;
  HttpLimits limits_;
  std::unique_ptr<Share> share_;
};

// The process's client for the service (10 s to connect, 30 s per request).
const HttpClient& shared_http_client();

// The reply body as text: the BOM, else the charset of the content type, else UTF-8;
// undecodable bytes become U+FFFD.
std::string decode_body_text(const std::string& body, const std::string& content_type);

// One request to the service: the reply's JSON value whatever the status, or an error text.
boost::asio::awaitable<Result<json>> send_api_request(const HttpClient& client, std::string method,
                                                      std::string path, json body);
boost::asio::awaitable<Result<json>> send_api_request(std::string method, std::string path,
                                                      json body);

// One send_api_request through the shared client, its error as ApiError's message kind.
boost::asio::awaitable<ApiResult> call_api(std::string method, std::string path, json body);

// Command body: the base address.
boost::asio::awaitable<Result<json>> get_server_url(AppHandle& app);

}  // namespace zc
