#include "shell/media_server.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/folder_call.h"
#include "base/log.h"
#include "base/window_thread.h"
#include "local/init_log.h"
#include "shell/accept_loop.h"
#include "shell/capabilities.h"
#include "shell/gcallback.h"
#include "shell/http_range.h"
#include "shell/mime_type.h"
#include "shell/secret_token.h"

namespace zc::shell {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::media_server";
constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr int kListenBacklog = 128;
// How much of a refused body one skip discards (through a small buffer of GIO's).
constexpr gsize kDrainBytes = 1024 * 1024;

namespace fs = std::filesystem;

// A file open for reading. It is closed on a thread of its own: on a network or FUSE folder a
// close may wait in the kernel as well.
struct OpenFile {
  int fd = -1;
  std::uint64_t size = 0;

  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) {
      std::thread([fd = fd] { close(fd); }).detach();
    }
  }
};

using SharedFile = std::shared_ptr<const OpenFile>;
using Bytes = std::shared_ptr<GBytes>;

// Without blocking: a FIFO in the file's place is refused, not waited for.
Result<SharedFile> open_media_file(const std::string& path) {
  expect_off_window_thread("The media server's open");
  auto file = std::make_shared<OpenFile>();
  file->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info {};
  if (file->fd < 0 || fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return error_text(fmt::format("{} is no file that can be read", path));
  }
  file->size = static_cast<std::uint64_t>(info.st_size);
  return SharedFile(std::move(file));
}

// Up to `want` bytes at `offset`; a file that ends before them or fails answers an error.
Result<Bytes> read_media_chunk(const OpenFile& file, std::uint64_t offset, std::size_t want) {
  expect_off_window_thread("The media server's read");
  auto* buffer = static_cast<char*>(g_malloc(want));
  ssize_t got = pread(file.fd, buffer, want, static_cast<off_t>(offset));
  if (got <= 0) {
    int error = errno;
    g_free(buffer);
    return error_text(got == 0 ? std::string("The file ended early") : std::strerror(error));
  }
  return Bytes(g_bytes_new_take(buffer, static_cast<gsize>(got)), g_bytes_unref);
}

// Work handed to the server's thread.
gboolean run_answer(gpointer work) {
  (*static_cast<std::function<void()>*>(work))();
  return G_SOURCE_REMOVE;
}

void drop_answer(gpointer work) {
  delete static_cast<std::function<void()>*>(work);
}

// Whether a request carries a body; the server serves none.
bool has_body(SoupMessageHeaders* request) {
  switch (soup_message_headers_get_encoding(request)) {
    case SOUP_ENCODING_NONE:
      return false;
    case SOUP_ENCODING_CONTENT_LENGTH:
      return soup_message_headers_get_content_length(request) > 0;
    default:
      return true;
  }
}

// "127.0.0.1:PORT" of a peer: it names one open connection.
std::string peer_name(GSocketAddress* address) {
  if (address == nullptr) {
    return {};
  }
  char* text = g_socket_connectable_to_string(G_SOCKET_CONNECTABLE(address));
  std::string name(text);
  g_free(text);
  return name;
}

}  // namespace

struct MediaServer::State {
  // One accepted connection, from its accept until its stream is gone (its descriptor with it).
  struct Connection {
    State* state;
    GSocketConnection* stream;  // weakly referenced
    std::string peer;
    GSource* deadline = nullptr;
    bool proven = false;   // its request carried the token
    bool dropped = false;  // shut by us; the record goes with the stream
    // While a refusal is written and the rest of its request read and dropped.
    GIOStream* stolen = nullptr;
    std::string refusal{};
  };

  MediaServerSettings settings;
  std::string token;
  std::string host;  // "127.0.0.1:PORT"
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  GSocket* listener = nullptr;
  GSocketAddress* local_address = nullptr;
  std::unique_ptr<AcceptLoop> acceptor;
  std::vector<Connection*> connections;  // in the order accepted
  std::thread thread;

  Result<int> listen();
  void take(GSocket* socket);
  Connection* connection_of(SoupServerMessage* msg);
  std::size_t count(bool proven) const;
  void arm(Connection* c, std::chrono::milliseconds timeout);
  static void disarm(Connection* c);
  static void drop(Connection* c);
  static void forget(gpointer data, GObject* gone);
  void close_all();

  void got_head(SoupServerMessage* msg);
  void refuse(SoupServerMessage* msg, Connection* c, guint status);
  static void wrote_refusal(GObject* out, GAsyncResult* result, gpointer data);
  static void drained(GObject* in, GAsyncResult* result, gpointer data);
  static void finish_refusal(Connection* c);
  void answer(SoupServerMessage* msg, const char* path);

  struct Reading;
  void start_reading(SoupServerMessage* msg, std::string file, bool head);
};

// A request for a file, from its pause until its message has finished. Its steps on the file
// (the open, each read) run on threads of their own while the message waits paused, and answer
// on the server's thread: a request that has ended meanwhile takes no answer. A step that waits
// the folder bound, or a client that goes while one waits, ends the request: with a 404 before
// the answer's head, or else with its body cut short.
struct MediaServer::State::Reading : std::enable_shared_from_this<Reading> {
  Reading(State* s, SoupServerMessage* m, std::string f, bool h)
      : state(s), msg(m), file(std::move(f)), head(h) {}
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  // A watch still set has been destroyed with the server's context, which let the record go.
  ~Reading() {
    if (client_watch != nullptr) {
      g_source_unref(client_watch);
    }
  }

  template <class T>
  void step(std::function<Result<T>()> body, void (Reading::*then)(Result<T>));
  void opened(Result<SharedFile> file);
  void read_next();
  void got_chunk(Result<Bytes> chunk);
  void end_now();
  void finish();
  void watch_client();
  void stop_watch();

  State* state;
  SoupServerMessage* msg;
  std::string file;
  bool head;
  bool ended = false;  // answered whole or cut short, or its message has finished
  SharedFile open;
  std::uint64_t next = 0;
  std::uint64_t end = 0;  // exclusive
  GSource* client_watch = nullptr;
};

Result<int> MediaServer::State::listen() {
  GError* error = nullptr;
  listener =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* any_port = g_inet_socket_address_new(loopback, 0);
  g_object_unref(loopback);
  bool ok = listener != nullptr;
  if (ok) {
    g_socket_set_listen_backlog(listener, kListenBacklog);
    ok = g_socket_bind(listener, any_port, FALSE, &error) && g_socket_listen(listener, &error) &&
         (local_address = g_socket_get_local_address(listener, &error)) != nullptr;
  }
  g_object_unref(any_port);
  if (!ok) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return error_text(fmt::format("Failed to start the media server: {}", why));
  }
  int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local_address));
  host = fmt::format("127.0.0.1:{}", port);
  acceptor = std::make_unique<AcceptLoop>(
      listener, context, "Media server", [this] { return count(true) < settings.max_connections; },
      [this](GSocket* socket) { take(socket); });
  return port;
}

// The connections that are open and have, or have not, shown the token.
std::size_t MediaServer::State::count(bool proven) const {
  return static_cast<std::size_t>(
      std::count_if(connections.begin(), connections.end(),
                    [&](const Connection* c) { return !c->dropped && c->proven == proven; }));
}

void MediaServer::State::take(GSocket* socket) {
  if (count(false) >= settings.max_unproven) {
    // In the order accepted: the first one found is the oldest.
    auto oldest = std::find_if(connections.begin(), connections.end(),
                               [](const Connection* c) { return !c->dropped && !c->proven; });
    if (oldest != connections.end()) {
      drop(*oldest);
    }
  }
  g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
  GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
  GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
  g_object_unref(socket);
  auto* c = new Connection{.state = this, .stream = stream, .peer = peer_name(remote)};
  g_object_weak_ref(G_OBJECT(stream), &State::forget, c);
  connections.push_back(c);
  GError* error = nullptr;
  if (!soup_server_accept_iostream(server, G_IO_STREAM(stream), local_address, remote, &error)) {
    LOG_WARN("Media server cannot take a connection: {}", error ? error->message : "unknown");
    g_clear_error(&error);
  }
  // The server holds the stream now, or it ends here.
  g_object_unref(stream);
  g_clear_object(&remote);
}

// The latest connection of the message's peer: an earlier one of the same address has ended.
MediaServer::State::Connection* MediaServer::State::connection_of(SoupServerMessage* msg) {
  std::string peer = peer_name(soup_server_message_get_remote_address(msg));
  auto found = std::find_if(connections.rbegin(), connections.rend(),
                            [&](const Connection* c) { return c->peer == peer; });
  return found == connections.rend() ? nullptr : *found;
}

// The connection is shut when the time runs out before it is disarmed.
void MediaServer::State::arm(Connection* c, std::chrono::milliseconds timeout) {
  disarm(c);
  c->deadline = g_timeout_source_new(static_cast<guint>(timeout.count()));
  g_source_set_callback(
      c->deadline,
      [](gpointer data) {
        auto* c = static_cast<Connection*>(data);
        g_source_unref(c->deadline);
        c->deadline = nullptr;
        drop(c);
        return G_SOURCE_REMOVE;
      },
      c, nullptr);
  g_source_attach(c->deadline, context);
}

void MediaServer::State::drop(Connection* c) {
  disarm(c);
  c->dropped = true;
  g_socket_shutdown(g_socket_connection_get_socket(c->stream), TRUE, TRUE, nullptr);
}

void MediaServer::State::disarm(Connection* c) {
  if (c->deadline != nullptr) {
    g_source_destroy(c->deadline);
    g_source_unref(c->deadline);
    c->deadline = nullptr;
  }
}

void MediaServer::State::forget(gpointer data, GObject*) {
  auto* c = static_cast<Connection*>(data);
  State* s = c->state;
  disarm(c);
  std::erase(s->connections, c);
  delete c;
}

// Shuts every connection left and drops their records.
void MediaServer::State::close_all() {
  for (Connection* c : connections) {
    disarm(c);
    g_socket_shutdown(g_socket_connection_get_socket(c->stream), TRUE, TRUE, nullptr);
    g_object_weak_unref(G_OBJECT(c->stream), &State::forget, c);
    g_clear_object(&c->stolen);
    delete c;
  }
  connections.clear();
}

// Runs once a request's head is in, after libsoup's own checks and the early handler: a
// request with a body is refused here, whether or not libsoup already chose its status, since
// libsoup would read the whole body before answering.
void MediaServer::State::got_head(SoupServerMessage* msg) {
  Connection* c = connection_of(msg);
  if (c != nullptr) {
    disarm(c);
  }
  if (!has_body(soup_server_message_get_request_headers(msg))) {
    return;
  }
  guint status = soup_server_message_get_status(msg);
  if (status == 0) {
    const char* method = soup_server_message_get_method(msg);
    bool ours = method == SOUP_METHOD_GET || method == SOUP_METHOD_HEAD;
    status = ours ? SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE : SOUP_STATUS_METHOD_NOT_ALLOWED;
  }
  refuse(msg, c, status);
}

// Takes the connection from libsoup, answers, and reads and drops what the client still
// sends until it closes or the idle time runs out: closing at once could reset the connection
// before the client read the answer.
void MediaServer::State::refuse(SoupServerMessage* msg, Connection* c, guint status) {
  GIOStream* stolen = soup_server_message_steal_connection(msg);
  if (stolen == nullptr) {
    return;
  }
  if (c == nullptr) {
    g_io_stream_close(stolen, nullptr, nullptr);
    g_object_unref(stolen);
    return;
  }
  c->stolen = stolen;
  c->refusal = fmt::format("HTTP/1.1 {} {}\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n",
                           status, soup_status_get_phrase(status),
                           status == SOUP_STATUS_METHOD_NOT_ALLOWED ? "Allow: GET, HEAD\r\n" : "");
  arm(c, settings.idle_timeout);
  g_output_stream_write_all_async(g_io_stream_get_output_stream(G_IO_STREAM(c->stream)),
                                  c->refusal.data(), c->refusal.size(), G_PRIORITY_DEFAULT, nullptr,
                                  &State::wrote_refusal, c);
}

void MediaServer::State::wrote_refusal(GObject* out, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(out), result, nullptr, nullptr)) {
    finish_refusal(c);
    return;
  }
  g_socket_shutdown(g_socket_connection_get_socket(c->stream), FALSE, TRUE, nullptr);
  g_input_stream_skip_async(g_io_stream_get_input_stream(G_IO_STREAM(c->stream)), kDrainBytes,
                            G_PRIORITY_DEFAULT, nullptr, &State::drained, c);
}

void MediaServer::State::drained(GObject* in, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  if (g_input_stream_skip_finish(G_INPUT_STREAM(in), result, nullptr) <= 0) {
    finish_refusal(c);
    return;
  }
  g_input_stream_skip_async(G_INPUT_STREAM(in), kDrainBytes, G_PRIORITY_DEFAULT, nullptr,
                            &State::drained, c);
}

void MediaServer::State::finish_refusal(Connection* c) {
  disarm(c);
  g_io_stream_close(G_IO_STREAM(c->stream), nullptr, nullptr);
  // The last reference may go here, and the record with it.
  g_clear_object(&c->stolen);
}

void MediaServer::State::answer(SoupServerMessage* msg, const char* path) {
  SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
  if (has_body(request)) {
    return;  // refused by got_head
  }
  SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
  // libsoup keeps no connection that it did not accept itself open after its answer: said so,
  // no client sends a second request into a closing connection.
  soup_message_headers_replace(response, "Connection", "close");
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
  if (Connection* c = connection_of(msg)) {
    c->proven = true;
  }
  std::string file(rest.substr(slash + 1));
  if (file.empty() || file.front() != '/' ||
      !path_in_scope(Scope{settings.scope, {}}, file, std::string())) {
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  start_reading(msg, std::move(file), head);
}

template <class T>
void MediaServer::State::Reading::step(std::function<Result<T>()> body,
                                       void (Reading::*then)(Result<T>)) {
  // Held by the answer: it may come after the server has stopped, and then never runs.
  GMainContext* context = g_main_context_ref(state->context);
  start_folder_call<T>(
      fs::path(file).parent_path(), [body = std::move(body)](FolderSteps&) { return body(); },
      [r = shared_from_this(), context, then](FolderAnswer<T> take) {
        auto* answer = new std::function<void()>([r, take = std::move(take), then] {
          if (!r->ended) {
            ((*r).*then)(take());
          }
        });
        g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, run_answer, answer, drop_answer);
        g_main_context_unref(context);
      },
      state->settings.folder_bound);
}

void MediaServer::State::start_reading(SoupServerMessage* msg, std::string file, bool head) {
  auto r = std::make_shared<Reading>(this, msg, std::move(file), head);
  soup_server_message_pause(msg);
  // The message's last handler keeps the record for the handlers that take it by address.
  g_signal_connect_data(
      msg, "finished", as_callback(+[](SoupServerMessage*, gpointer data) {
        Reading& r = **static_cast<std::shared_ptr<Reading>*>(data);
        r.ended = true;
        r.stop_watch();
      }),
      new std::shared_ptr<Reading>(r),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Reading>*>(data); },
      G_CONNECT_DEFAULT);
  r->watch_client();
  r->step<SharedFile>([file = r->file] { return open_media_file(file); }, &Reading::opened);
}

void MediaServer::State::Reading::opened(Result<SharedFile> opened) {
  if (!opened) {
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    finish();
    return;
  }
  open = std::move(opened).value();
  SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
  SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
  std::uint64_t size = open->size;
  const char* range_header = soup_message_headers_get_one(request, "Range");
  ByteRange range = resolve_range(
      range_header ? std::optional<std::string_view>(range_header) : std::nullopt, size);

  soup_message_headers_replace(response, "Accept-Ranges", "bytes");
  soup_message_headers_replace(response, "Cache-Control", "no-cache");
  if (range.answer == RangeAnswer::unsatisfiable) {
    soup_message_headers_replace(response, "Content-Range",
                                 fmt::format("bytes */{}", size).c_str());
    soup_server_message_set_status(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
    finish();
    return;
  }
  std::string type(mime_type_for(file));
  soup_message_headers_set_content_type(response, type.c_str(), nullptr);
  if (range.answer == RangeAnswer::partial) {
    next = range.first;
    end = range.last + 1;
    soup_message_headers_set_content_range(response, static_cast<goffset>(range.first),
                                           static_cast<goffset>(range.last),
                                           static_cast<goffset>(size));
    soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
  } else {
    next = 0;
    end = size;
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  }
  soup_message_headers_set_content_length(response, static_cast<goffset>(end - next));
  if (head || next == end) {
    finish();
    return;
  }
  // The rest of the range goes out chunk by chunk as the previous one has been written, so
  // memory stays small whatever the file's size; the head goes out at once.
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  g_signal_connect(msg, "wrote-chunk", as_callback(+[](SoupServerMessage*, gpointer data) {
                     auto* r = static_cast<Reading*>(data);
                     if (!r->ended) {
                       r->read_next();
                     }
                   }),
                   this);
  read_next();
  soup_server_message_unpause(msg);
}

void MediaServer::State::Reading::read_next() {
  if (next >= end) {
    soup_message_body_complete(soup_server_message_get_response_body(msg));
    ended = true;
    stop_watch();
    return;
  }
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, end - next));
  step<Bytes>([file = open, offset = next, want] { return read_media_chunk(*file, offset, want); },
              &Reading::got_chunk);
}

void MediaServer::State::Reading::got_chunk(Result<Bytes> chunk) {
  if (!chunk) {
    end_now();
    return;
  }
  next += g_bytes_get_size(chunk->get());
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), chunk->get());
  soup_server_message_unpause(msg);
}

// Ends the request as it stands: the client sees a 404, or a body shorter than announced.
void MediaServer::State::Reading::end_now() {
  if (soup_server_message_get_status(msg) == 0) {
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
  } else {
    soup_message_body_complete(soup_server_message_get_response_body(msg));
  }
  finish();
}

// The answer is whole: no step follows.
void MediaServer::State::Reading::finish() {
  ended = true;
  stop_watch();
  soup_server_message_unpause(msg);
}

// While the request waits on its file, libsoup does not read its connection: a client that
// goes is noticed here. The request carries no body, so the connection turns readable only at
// its end, or with more than this server takes, which libsoup is left to read.
void MediaServer::State::Reading::watch_client() {
  Connection* c = state->connection_of(msg);
  if (c == nullptr) {
    return;
  }
  client_watch =
      g_socket_create_source(g_socket_connection_get_socket(c->stream),
                             static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_callback(
      client_watch, G_SOURCE_FUNC(+[](GSocket* socket, GIOCondition, gpointer data) -> gboolean {
        Reading& r = **static_cast<std::shared_ptr<Reading>*>(data);
        char byte = 0;
        ssize_t got = recv(g_socket_get_fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
          return G_SOURCE_CONTINUE;
        }
        if (got <= 0) {
          if (Connection* c = r.state->connection_of(r.msg)) {
            drop(c);
          }
          r.end_now();
        }
        r.stop_watch();
        return G_SOURCE_REMOVE;
      }),
      new std::shared_ptr<Reading>(shared_from_this()),
      [](gpointer data) { delete static_cast<std::shared_ptr<Reading>*>(data); });
  g_source_attach(client_watch, state->context);
}

void MediaServer::State::Reading::stop_watch() {
  if (client_watch != nullptr) {
    g_source_destroy(client_watch);
    g_source_unref(client_watch);
    client_watch = nullptr;
  }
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
  // The token opens the user's files to whoever learns it: no log line carries it.
  add_log_secret(state->token);
  state->context = g_main_context_new();
  state->loop = g_main_loop_new(state->context, FALSE);

  std::promise<Result<int>> started;
  auto port_future = started.get_future();
  State* s = state.get();
  state->thread = std::thread([s, &started] {
    g_main_context_push_thread_default(s->context);
    s->server = soup_server_new(nullptr, nullptr);
    // Answered from the head: there is no body to wait for.
    soup_server_add_early_handler(
        s->server, nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
          static_cast<State*>(data)->answer(msg, path);
        },
        s, nullptr);
    // Each request's head is awaited for the head time at most.
    g_signal_connect(s->server, "request-started",
                     as_callback(+[](SoupServer*, SoupServerMessage* msg, gpointer data) {
                       auto* s = static_cast<State*>(data);
                       if (State::Connection* c = s->connection_of(msg)) {
                         s->arm(c, s->settings.head_timeout);
                       }
                       g_signal_connect(msg, "got-headers",
                                        as_callback(+[](SoupServerMessage* msg, gpointer data) {
                                          static_cast<State*>(data)->got_head(msg);
                                        }),
                                        s);
                     }),
                     s);
    Result<int> port = s->listen();
    bool listening = static_cast<bool>(port);
    started.set_value(std::move(port));
    if (listening) {
      g_main_loop_run(s->loop);
    }
    s->acceptor.reset();
    soup_server_disconnect(s->server);
    g_clear_object(&s->server);
    s->close_all();
    g_clear_object(&s->local_address);
    g_clear_object(&s->listener);
    g_main_context_pop_thread_default(s->context);
  });
  Result<int> port = port_future.get();
  if (!port) {
    state->thread.join();
    g_main_loop_unref(state->loop);
    g_main_context_unref(state->context);
    return std::move(port).take_error();
  }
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
