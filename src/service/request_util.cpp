/*
 * Sends JSON requests to the service and turns the replies into JSON or short error texts; it also
 * supplies the base URL, application name and version that identify the client. call_api goes
 * through send_api_request, which gathers the headers, runs HttpClient::perform on a separate
 * thread and then decodes and parses the body. perform collects the reply through libcurl
 * callbacks and keeps a failure before the end of the reply head apart from one in the body. The
 * client behind shared_http_client reuses connections, DNS results and TLS sessions across
 * requests. An HTTP error status is logged but does not fail a request.
 */
#include "service/request_util.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "base/json_text.h"
#include "base/log.h"
#include "base/own_thread.h"
#include "base/utf8_text.h"
#include "local/machine_identity.h"
#include "platform/app_dirs.h"
#include "service/http_status.h"
#include "service/http_trust.h"

namespace zc {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::request_util";
constexpr std::size_t kLoggedBodyChars = 300;

// Null until set_app_version has run. The string it points to is neither changed nor freed
// afterwards, so readers need no lock.
std::atomic<const std::string*> g_app_version{nullptr};

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> text_variable(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty still counts as a value, so the callers' defaults do not
  // replace it.
  if (value == nullptr || !is_valid_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

// The charset parameter of a Content-Type value, unquoted.
std::optional<std::string> charset_of(const std::string& content_type) {
  // The search runs on a lowercase copy, but the label is cut from the original at the same
  // offsets. For text/html; Charset="GBK" the parameter starts at 11, its value at 19, and the
  // result is GBK.
  std::string lower = ascii_lowercase(content_type);
  std::size_t pos = 0;
  while ((pos = lower.find(';', pos)) != std::string::npos) {
    ++pos;
    std::size_t start = lower.find_first_not_of(" \t", pos);
    // `pos` already stands behind this semicolon, so the next round moves on to the following
    // parameter.
    if (start == std::string::npos || lower.compare(start, 8, "charset=") != 0) {
      continue;
    }
    std::size_t value = start + 8;
    std::size_t end = lower.find(';', value);
    std::string label = content_type.substr(value, end == std::string::npos ? end : end - value);
    label = std::string(trim_unicode_space(label));
    if (label.size() >= 2 && label.front() == '"' && label.back() == '"') {
      label = label.substr(1, label.size() - 2);
    }
    return label;
  }
  return std::nullopt;
}

// The reply's `code` for the log: a signed 64-bit integer, else -1.
long long logged_code(const json& reply) {
  if (!reply.is_object()) {
    return -1;
  }
  auto code = reply.find("code");
  if (code == reply.end()) {
    return -1;
  }
  // Tested before is_number_integer, which is also true for unsigned numbers. A value above
  // INT64_MAX has no signed form and is logged as -1.
  if (code->is_number_unsigned()) {
    auto value = code->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<long long>(value);
  }
  if (code->is_number_integer()) {
    return code->get<std::int64_t>();
  }
  return -1;
}

// Appends to the body up to kMaxReplyBytes; past it the transfer ends.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  // Returning fewer bytes than were offered makes libcurl abort the transfer. The head has already
  // arrived by then, so perform reports this as body_error, and the pieces appended earlier stay
  // in the body.
  if (body->size() + size * count > kMaxReplyBytes) {
    return 0;
  }
  body->append(data, size * count);
  return size * count;
}

// Shared between perform and watch_head for one transfer. `complete` tells perform whether there
// is a usable reply at all.
struct HeadState {
  long status = 0;
  bool complete = false;
};

// Notes the status of each reply head and whether a final one (not 1xx) has ended.
std::size_t watch_head(char* data, std::size_t size, std::size_t count, void* state_ptr) {
  auto* state = static_cast<HeadState*>(state_ptr);
  std::string_view line(data, size * count);
  // A transfer can bring several heads. After "HTTP/1.1 100 Continue" the blank line completes
  // nothing, since 100 is below 200; a following "HTTP/1.1 200 OK" replaces the status, and its
  // blank line sets `complete`.
  if (line.starts_with("HTTP/")) {
    std::size_t space = line.find(' ');
    state->status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
    state->complete = false;
  } else if ((line == "\r\n" || line == "\n") && state->status >= 200) {
    state->complete = true;
  }
  return size * count;
}

// Only http and https, no redirects (they would carry the identification headers elsewhere),
// no signals, the application's certificate trust.
void apply_http_defaults(CURL* handle) {
  // Requests run on several threads, where libcurl's signal-based timeouts must not be used.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  apply_tls_trust(handle);
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct EasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

// The first call wins. The exchange succeeds only while the pointer is still null; a later call
// deletes its own copy and leaves the published version as it is, so a string returned by load
// stays valid.
void set_app_version(std::string version) {
  auto* fresh = new std::string(std::move(version));
  const std::string* expected = nullptr;
  if (!g_app_version.compare_exchange_strong(expected, fresh)) {
    delete fresh;
  }
}

std::string client_version() {
  const std::string* version = g_app_version.load();
  return version != nullptr ? *version : "unknown";
}

std::string api_base_url() {
  std::string base = text_variable("SERVER_URL").value_or(std::string(kDefaultServerUrl));
  // Removes every trailing slash, not just one, so that a path starting with "/" can be appended
  // directly.
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  return base;
}

std::string app_name() {
  return text_variable("APP_NAME").value_or(std::string(kDefaultAppName));
}

// For not_found the text of the error is ignored and the fixed word is returned.
std::string api_error_to_string(const ApiError& error) {
  return error.kind == ApiError::Kind::not_found ? "NotFound" : error.text;
}

// Adds a header or replaces the value of one with exactly the same name, case included. The list
// is unchanged when the value is refused.
Status insert_api_header(HeaderList& headers, std::string_view name, std::string_view value) {
  std::string_view trimmed = trim_unicode_space(value);
  for (char c : trimmed) {
    // Without the cast, bytes from 0x80 up could be negative as plain char and fall under the 0x20
    // test, which would refuse UTF-8 text. Carriage return and line feed are refused because they
    // would end the header line.
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      return error_text("Invalid client API header");
    }
  }
  for (auto& [key, existing] : headers) {
    if (key == name) {
      existing = std::string(trimmed);
      return ok_status();
    }
  }
  headers.emplace_back(std::string(name), std::string(trimmed));
  return ok_status();
}

// What libcurl needs to share data between handles on different threads: one mutex for each kind
// of data, so that a DNS lookup does not wait for the connection cache. libcurl keeps its address
// as user data, so the object must not move; it lives on the heap behind share_.
struct HttpClient::Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks[data].unlock();
  }
};

HttpClient::HttpClient(HttpLimits limits) : limits_(limits), share_(std::make_unique<Share>()) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  share_->handle = curl_share_init();
  // Without a share every request opens its own connection, which still works.
  if (share_->handle != nullptr) {
    curl_share_setopt(share_->handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share_->handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share_->handle, CURLSHOPT_USERDATA, share_.get());
    curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
}

HttpClient::~HttpClient() {
  // The share handle goes first, while the mutexes that its callbacks lock still exist. No request
  // may be running on this client any more.
  if (share_->handle != nullptr) {
    curl_share_cleanup(share_->handle);
  }
}

// Each call has its own easy handle, and calls meet only in the locked share, so several threads
// can use one client. The outcome is either transport_error alone, or a status with the body and,
// if the transfer broke off later, body_error.
HttpResponse HttpClient::perform(const HttpRequest& request) const {
  HttpResponse response;
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) {
    response.transport_error = "could not create a request";
    return response;
  }
  CURL* handle = easy.get();
  apply_http_defaults(handle);
  if (share_->handle != nullptr) {
    curl_easy_setopt(handle, CURLOPT_SHARE, share_->handle);
  }
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));

  curl_slist* raw_headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "name;" sends an empty value; "name:" alone would remove the header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw_headers = curl_slist_append(raw_headers, line.c_str());
  }
  if (request.json_body) {
    raw_headers = curl_slist_append(raw_headers, "Content-Type: application/json");
  }
  // An entry without a value removes the header. libcurl would otherwise add "Expect:
  // 100-continue" to some uploads and wait for the server's consent before sending the body.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, SlistFree> headers(raw_headers);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

  if (request.json_body) {
    // libcurl does not copy the body, so `request` must live until the transfer ends. The explicit
    // size lets it send the body without searching for a terminating zero.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.json_body->size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.json_body->data());
  }
  // Setting POSTFIELDS has already selected POST for a request with a body. Other methods,
  // including GET with a body, only change the method name sent on top of that.
  if (request.method == "GET" && !request.json_body) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.method != "POST") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  HeadState head;
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &watch_head);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);

  CURLcode code = curl_easy_perform(handle);
  // The buffer holds the more detailed message but may stay empty; then the general text for the
  // code is used.
  std::string error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  // Tested before the result code: a timeout in the middle of the body still yields the status and
  // the part received, while a failure before the head ended yields only transport_error.
  if (!head.complete) {
    response.transport_error = code == CURLE_OK ? "incomplete reply head" : error;
    return response;
  }
  response.status = head.status;
  const char* content_type = nullptr;
  // The string belongs to the handle, so it is copied before the handle is cleaned up on return.
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
      content_type != nullptr) {
    response.content_type = content_type;
  }
  if (code != CURLE_OK) {
    response.body_error = error;
  }
  return response;
}

const HttpClient& shared_http_client() {
  // Built on the first call, and the language guards that against concurrent callers.
  static const HttpClient client(kServiceLimits);
  return client;
}

std::string decode_body_text(const std::string& body, const std::string& content_type) {
  std::string_view bytes = body;
  std::string charset = "UTF-8";
  // A byte order mark outranks the charset of the Content-Type and is removed: FF FE 41 00 is read
  // as UTF-16LE and gives "A". Without a mark or a charset the text is taken as UTF-8.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE")) {
    bytes.remove_prefix(2);
    charset = "UTF-16LE";
  } else if (bytes.starts_with("\xFE\xFF")) {
    bytes.remove_prefix(2);
    charset = "UTF-16BE";
  } else if (auto label = charset_of(content_type)) {
    charset = *label;
  }
  auto text = decode_lossy(bytes, charset);
  // If decode_lossy gives no text for the charset, the same bytes are read as UTF-8 instead.
  return text ? std::move(*text) : utf8_lossy(bytes);
}

boost::asio::awaitable<Result<json>> send_api_request(const HttpClient& client, std::string method,
                                                      std::string path, json body) {
  const Result<std::string>& id = machine_id();
  if (!id) {
    LOG_ERROR("{}", id.error());
    co_return error_text("Failed to get machine id");
  }
  HttpRequest request{method, api_base_url() + path, {}, std::nullopt};
  const std::pair<const char*, std::string> values[] = {
      {"x-client-protocol", "2"},
      {"x-platform", std::string(platform::kPlatformName)},
      {"x-machine-id", *id},
      {"x-app-id", app_name()},
      {"x-client-version", client_version()},
  };
  for (const auto& [name, value] : values) {
    if (auto status = insert_api_header(request.headers, name, value); !status) {
      co_return std::move(status).take_error();
    }
  }
  // A GET ignores `body`. Any other method sends one, even a null value, which goes out as the
  // text null. Converting to nlohmann::json sorts the keys, and the replace handler keeps dump
  // from throwing on invalid UTF-8.
  if (method != "GET") {
    // The service takes every body with its object keys in byte order.
    request.json_body =
        nlohmann::json(body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // A request may wait for its whole time limit: it holds no thread that other work needs.
  HttpResponse response = co_await run_on_own_thread([&] { return client.perform(request); });
  if (response.transport_error) {
    LOG_ERROR("Client API request failed for {}: {}", path, *response.transport_error);
    co_return error_text("Failed to call client API");
  }
  // A body cut short by an error counts as empty text.
  std::string text =
      response.body_error ? std::string() : decode_body_text(response.body, response.content_type);
  // The empty text left by a broken body is not valid JSON, so that case ends here as a parse
  // failure.
  auto reply = parse_json_document(text, DuplicateKeys::last_wins);
  if (!reply) {
    LOG_ERROR("Client API response was not JSON for {}: status={}, body={}, error={}", path,
              http_status_text(response.status), first_chars(text, kLoggedBodyChars),
              reply.error());
    co_return error_text("Failed to parse client API response");
  }
  // Only a warning: the JSON of a 404 or 500 reply is still returned as a success, so callers must
  // judge the reply by its contents.
  if (response.status < 200 || response.status > 299) {
    LOG_WARN("Client API request rejected for {}: status={}, code={}", path,
             http_status_text(response.status), logged_code(*reply));
  }
  co_return std::move(reply).value();
}

boost::asio::awaitable<Result<json>> send_api_request(std::string method, std::string path,
                                                      json body) {
  co_return co_await send_api_request(shared_http_client(), std::move(method), std::move(path),
                                      std::move(body));
}

// Every failure becomes an error of kind `message` carrying the short text from send_api_request.
// A 404 with a JSON body arrives as a value and not as not_found.
boost::asio::awaitable<ApiResult> call_api(std::string method, std::string path, json body) {
  auto reply = co_await send_api_request(std::move(method), std::move(path), std::move(body));
  if (!reply) {
    co_return ApiError{ApiError::Kind::message, reply.error()};
  }
  co_return std::move(reply).value();
}

// Reads the environment again on each call and returns the address without trailing slashes, just
// as requests use it.
boost::asio::awaitable<Result<json>> get_server_url(AppHandle&) {
  co_return json(api_base_url());
}

}  // namespace zc
