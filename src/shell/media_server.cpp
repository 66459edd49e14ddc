#include "shell/media_server.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "shell/capabilities.h"
#include "shell/gcallback.h"
#include "shell/http_range.h"
#include "shell/mime_type.h"
#include "shell/secret_token.h"

namespace zc::shell {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::media_server";
constexpr std::size_t kChunkBytes = 256 * 1024;

// One file being sent: the rest of its range goes out chunk by chunk as the previous one has
// been written, so memory stays small whatever the file's size.
struct Transfer {
  int fd = -1;
  std::uint64_t next = 0;
  std::uint64_t end = 0;  // exclusive
  ~Transfer() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

void send_next_chunk(SoupServerMessage* msg, Transfer* transfer) {
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (transfer->next >= transfer->end) {
    soup_message_body_complete(body);
    return;
  }
  std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(kChunkBytes, transfer->end - transfer->next));
  auto* buffer = static_cast<char*>(g_malloc(want));
  ssize_t got = pread(transfer->fd, buffer, want, static_cast<off_t>(transfer->next));
  if (got <= 0) {
    // The file shrank or failed under us: end the body short, which the client sees.
    g_free(buffer);
    soup_message_body_complete(body);
    transfer->next = transfer->end;
    return;
  }
  transfer->next += static_cast<std::uint64_t>(got);
  soup_message_body_append_take(body, reinterpret_cast<guchar*>(buffer), static_cast<gsize>(got));
}

}  // namespace

struct MediaServer::State {
  MediaServerSettings settings;
  std::string token;
  std::string host;  // "127.0.0.1:PORT"
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  std::thread thread;

  void answer(SoupServerMessage* msg, const char* path);
  void answer_file(SoupServerMessage* msg, const std::string& file, bool head);
};

void MediaServer::State::answer(SoupServerMessage* msg, const char* path) {
  SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
  SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
  // Exactly one Host header, naming our own address: several headers come back joined by ", ".
  const char* host = soup_message_headers_get_list(request, "Host");
  if (host == nullptr || host != this->host) {
    soup_server_message_set_status(msg, SOUP_STATUS_BAD_REQUEST, nullptr);
    return;
  }
  const char* origin = soup_message_headers_get_one(request, "Origin");
  if (origin != nullptr && origin == settings.page_origin) {
    soup_message_headers_replace(response, "Access-Control-Allow-Origin", origin);
    soup_message_headers_append(response, "Vary", "Origin");
  }
  const char* method = soup_server_message_get_method(msg);
  bool head = method == SOUP_METHOD_HEAD;
  if (method != SOUP_METHOD_GET && !head) {
    soup_message_headers_replace(response, "Allow", "GET, HEAD");
    soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    return;
  }
  // "/TOKEN/<absolute path>"; libsoup hands over the path already decoded.
  std::string_view rest(path);
  if (rest.empty() || rest.front() != '/') {
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  rest.remove_prefix(1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || !same_token(rest.substr(0, slash), token)) {
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  std::string file(rest.substr(slash + 1));
  if (file.empty() || file.front() != '/' ||
      !path_in_scope(Scope{settings.scope, {}}, file, std::string())) {
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  answer_file(msg, file, head);
}

void MediaServer::State::answer_file(SoupServerMessage* msg, const std::string& file, bool head) {
  SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
  SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
  auto transfer = std::make_unique<Transfer>();
  // Without blocking: a FIFO in the file's place is refused, not waited for.
  transfer->fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info {};
  if (transfer->fd < 0 || fstat(transfer->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  auto size = static_cast<std::uint64_t>(info.st_size);
  const char* range_header = soup_message_headers_get_one(request, "Range");
  ByteRange range = resolve_range(
      range_header ? std::optional<std::string_view>(range_header) : std::nullopt, size);

  soup_message_headers_replace(response, "Accept-Ranges", "bytes");
  soup_message_headers_replace(response, "Cache-Control", "no-cache");
  if (range.answer == RangeAnswer::unsatisfiable) {
    soup_message_headers_replace(response, "Content-Range",
                                 fmt::format("bytes */{}", size).c_str());
    soup_server_message_set_status(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
    return;
  }
  std::string type(mime_type_for(file));
  soup_message_headers_set_content_type(response, type.c_str(), nullptr);
  if (range.answer == RangeAnswer::partial) {
    transfer->next = range.first;
    transfer->end = range.last + 1;
    soup_message_headers_set_content_range(response, static_cast<goffset>(range.first),
                                           static_cast<goffset>(range.last),
                                           static_cast<goffset>(size));
    soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
  } else {
    transfer->next = 0;
    transfer->end = size;
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  }
  soup_message_headers_set_content_length(response,
                                          static_cast<goffset>(transfer->end - transfer->next));
  if (head || transfer->next == transfer->end) {
    return;
  }
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  soup_message_body_set_accumulate(body, FALSE);
  Transfer* raw = transfer.release();
  g_signal_connect(msg, "wrote-chunk", as_callback(+[](SoupServerMessage* m, gpointer data) {
                     send_next_chunk(m, static_cast<Transfer*>(data));
                   }),
                   raw);
  g_signal_connect(msg, "finished", as_callback(+[](SoupServerMessage* m, gpointer data) {
                     g_signal_handlers_disconnect_matched(m, G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                                          nullptr, data);
                     delete static_cast<Transfer*>(data);
                   }),
                   raw);
  send_next_chunk(msg, raw);
}

MediaServer::MediaServer(std::unique_ptr<State> state, std::string base_url)
    : state_(std::move(state)), base_url_(std::move(base_url)) {}

Result<std::unique_ptr<MediaServer>> MediaServer::start(MediaServerSettings settings) {
  if (sodium_init() < 0) {
    return error_text("Failed to start the media server: no random source");
  }
  auto state = std::make_unique<State>();
  state->settings = std::move(settings);
  state->token = random_token();
  state->context = g_main_context_new();
  state->loop = g_main_loop_new(state->context, FALSE);

  std::promise<Result<int>> started;
  auto port_future = started.get_future();
  State* s = state.get();
  state->thread = std::thread([s, &started] {
    g_main_context_push_thread_default(s->context);
    s->server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(
        s->server, nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
          static_cast<State*>(data)->answer(msg, path);
        },
        s, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(s->server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      started.set_value(error_text(fmt::format("Failed to start the media server: {}",
                                               error ? error->message : "unknown error")));
      g_clear_error(&error);
      g_main_context_pop_thread_default(s->context);
      return;
    }
    GSList* uris = soup_server_get_uris(s->server);
    int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    started.set_value(port);
    g_main_loop_run(s->loop);
    soup_server_disconnect(s->server);
    g_clear_object(&s->server);
    g_main_context_pop_thread_default(s->context);
  });
  Result<int> port = port_future.get();
  if (!port || *port <= 0) {
    state->thread.join();
    g_main_loop_unref(state->loop);
    g_main_context_unref(state->context);
    if (!port) {
      return std::move(port).take_error();
    }
    return error_text("Failed to start the media server: no port");
  }
  state->host = fmt::format("127.0.0.1:{}", *port);
  LOG_INFO("Media server listening on 127.0.0.1:{}", *port);
  std::string base = fmt::format("http://{}/{}/", state->host, state->token);
  return std::unique_ptr<MediaServer>(new MediaServer(std::move(state), std::move(base)));
}

MediaServer::~MediaServer() {
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

}  // namespace zc::shell
