#include "shell/single_instance.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/log.h"
#include "platform/file_mode.h"
#include "shell/accept_loop.h"

namespace zc::shell {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::single_instance";
constexpr std::size_t kMaxMessage = 64 * 1024;
// How often a launch waiting for the running instance's answer checks that it still runs.
constexpr auto kLockCheck = std::chrono::milliseconds(200);
constexpr std::string_view kAccepted = "ok";
constexpr const char* kSocketName = "instance.sock";

using Clock = std::chrono::steady_clock;

std::string os_error(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

Status private_dir(const std::filesystem::path& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return error_text(os_error(fmt::format("Failed to create {}", dir.string())));
  }
  struct stat info {};
  if (lstat(dir.c_str(), &info) != 0) {
    return error_text(os_error(fmt::format("Failed to inspect {}", dir.string())));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 0077) != 0) {
    return error_text(fmt::format("{} is not a private folder of this user", dir.string()));
  }
  // The umask, or an earlier run under one, may have taken the user's own bits.
  return platform::set_private_folder(dir);
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) {
    return error_text(fmt::format("Socket path too long: {}", text));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// This launch as one message within the bound: the arguments that fit, in their order.
std::string launch_message(const SecondLaunch& self) {
  nlohmann::json message{{"args", nlohmann::json::array()}, {"cwd", self.cwd}};
  std::size_t size = json_text(message).size();
  for (const std::string& arg : self.args) {
    std::size_t more = json_text(arg).size() + 1;  // with its comma
    if (size + more > kMaxMessage) {
      break;
    }
    message["args"].push_back(arg);
    size += more;
  }
  return json_text(message);
}

enum class ReadEnd { complete, timed_out, failed };

// Appends what arrives until the end of the stream (complete), a pause of `timeout`
// (timed_out: a later call goes on), an error or the size limit (failed).
ReadEnd read_all(int fd, std::string& out, std::chrono::milliseconds timeout) {
  char buffer[4096];
  while (out.size() < kMaxMessage) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return ready == 0 ? ReadEnd::timed_out : ReadEnd::failed;
    }
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return got == 0 ? ReadEnd::complete : ReadEnd::failed;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return ReadEnd::failed;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t put = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Whether the running instance still holds the lock; once it does not, this launch holds it.
Result<bool> lock_held_elsewhere(int lock_fd) {
  for (;;) {
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      return false;
    }
    if (errno == EWOULDBLOCK) {
      return true;
    }
    if (errno != EINTR) {
      return error_text(os_error("Failed to lock the instance file"));
    }
  }
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                  std::chrono::milliseconds(1));
}

// Connecting and sending wait at most until `deadline` (a full backlog makes connect wait).
void bound_sending(int fd, Clock::time_point deadline) {
  auto left = left_until(deadline);
  timeval limit{static_cast<time_t>(left.count() / 1000),
                static_cast<suseconds_t>(left.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

struct Delivery {
  // not_listening: no instance takes connections (one that ends, or one not yet listening).
  enum Kind { answered, not_listening, not_delivered, lock_taken, timed_out } kind;
  std::string answer;
};

// Sends this launch and waits for the answer until `deadline`, or until the running instance
// no longer holds the lock: its main loop answers, and a long task may hold that loop.
Result<Delivery> deliver(const sockaddr_un& address, int lock_fd, const std::string& message,
                         Clock::time_point deadline) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return error_text(os_error("Failed to open a socket"));
  }
  bound_sending(fd, deadline);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_un)) != 0) {
    bool listening = errno != ENOENT && errno != ECONNREFUSED;
    close(fd);
    return Delivery{listening ? Delivery::not_delivered : Delivery::not_listening, {}};
  }
  if (!write_all(fd, message)) {
    close(fd);
    return Delivery{Delivery::not_delivered, {}};
  }
  shutdown(fd, SHUT_WR);
  std::string answer;
  ReadEnd end = read_all(fd, answer, std::min(kLockCheck, left_until(deadline)));
  while (end == ReadEnd::timed_out) {
    auto held = lock_held_elsewhere(lock_fd);
    if (!held || !*held) {
      close(fd);
      return held ? Result<Delivery>(Delivery{Delivery::lock_taken, {}})
                  : std::move(held).take_error();
    }
    if (Clock::now() >= deadline) {
      close(fd);
      return Delivery{Delivery::timed_out, {}};
    }
    end = read_all(fd, answer, std::min(kLockCheck, left_until(deadline)));
  }
  close(fd);
  if (end != ReadEnd::complete || answer.empty()) {
    return Delivery{Delivery::not_delivered, {}};
  }
  return Delivery{Delivery::answered, std::move(answer)};
}

enum class Notified { told, lock_taken };

// Tells the running instance about this launch. When that instance ends before it has
// answered, this launch takes the lock instead (lock_taken).
Result<Notified> notify_running(const std::filesystem::path& socket_path, int lock_fd,
                                const SecondLaunch& self, std::chrono::seconds patience) {
  auto address = socket_address(socket_path);
  if (!address) {
    return std::move(address).take_error();
  }
  const std::string message = launch_message(self);
  const auto deadline = Clock::now() + patience;
  for (;;) {
    auto delivery = deliver(*address, lock_fd, message, deadline);
    if (!delivery) {
      return std::move(delivery).take_error();
    }
    switch (delivery->kind) {
      case Delivery::answered:
        if (delivery->answer == kAccepted) {
          return Notified::told;
        }
        return error_text(
            fmt::format("The running instance refused this launch: {}", delivery->answer));
      case Delivery::lock_taken:
        return Notified::lock_taken;
      case Delivery::timed_out:
      case Delivery::not_listening:
      case Delivery::not_delivered:
        break;
    }
    // Not reached, or no answer: the instance is still starting to listen, or ending.
    auto held = lock_held_elsewhere(lock_fd);
    if (!held) {
      return std::move(held).take_error();
    }
    if (!*held) {
      return Notified::lock_taken;
    }
    if (Clock::now() >= deadline) {
      if (delivery->kind == Delivery::not_listening) {
        return error_text(fmt::format(
            "The running instance is still ending after {} s; start the program again once it "
            "has ended",
            patience.count()));
      }
      return error_text(
          fmt::format("The running instance did not answer within {} s", patience.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<SecondLaunch> read_launch(const std::string& text) {
  auto doc = parse_json_document(text, DuplicateKeys::last_wins);
  if (!doc || !doc->is_object()) {
    return std::nullopt;
  }
  SecondLaunch launch;
  auto args = doc->find("args");
  if (args != doc->end() && args->is_array()) {
    for (const auto& a : *args) {
      if (a.is_string()) {
        launch.args.push_back(a.get<std::string>());
      }
    }
  }
  auto cwd = doc->find("cwd");
  if (cwd != doc->end() && cwd->is_string()) {
    launch.cwd = cwd->get<std::string>();
  }
  return launch;
}

// Answers a peer without waiting: a fresh connection's buffer takes a short answer whole.
void answer_peer(GSocket* socket, std::string_view answer) {
  g_socket_set_blocking(socket, FALSE);
  g_socket_send(socket, answer.data(), answer.size(), nullptr, nullptr);
}

}  // namespace

// One later launch, read asynchronously on the main loop until the end of its stream, the
// size bound or its time runs out; it frees itself when done. Once its instance has ended
// (owner null), it only waits for its cancelled read to return.
struct SingleInstance::Reader {
  SingleInstance* owner;
  GSocketConnection* connection;
  GCancellable* cancellable = g_cancellable_new();
  unsigned timer = 0;
  bool out_of_time = false;
  std::string text;
  char buffer[4096];

  Reader(SingleInstance* owner, GSocketConnection* connection)
      : owner(owner), connection(connection) {
    owner->readers_.insert(this);
    timer = g_timeout_add_seconds(
        static_cast<unsigned>(owner->bounds_.read.count()),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Reader*>(data);
          self->timer = 0;
          self->out_of_time = true;
          g_cancellable_cancel(self->cancellable);
          return G_SOURCE_REMOVE;
        },
        this);
  }
  ~Reader() {
    if (timer != 0) {
      g_source_remove(timer);
    }
    g_object_unref(cancellable);
    g_object_unref(connection);
  }

  // Stops for good: the instance has ended.
  void abandon() {
    owner = nullptr;
    if (timer != 0) {
      g_source_remove(timer);
      timer = 0;
    }
    g_cancellable_cancel(cancellable);
  }

  void read_more() {
    g_input_stream_read_async(
        g_io_stream_get_input_stream(G_IO_STREAM(connection)), buffer, sizeof buffer,
        G_PRIORITY_DEFAULT, cancellable,
        [](GObject* stream, GAsyncResult* result, gpointer data) {
          static_cast<Reader*>(data)->on_read(G_INPUT_STREAM(stream), result);
        },
        this);
  }

  void on_read(GInputStream* stream, GAsyncResult* result) {
    GError* error = nullptr;
    gssize got = g_input_stream_read_finish(stream, result, &error);
    if (error != nullptr) {
      g_error_free(error);
    }
    if (owner == nullptr) {
      delete this;
    } else if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      if (text.size() > kMaxMessage) {
        finish(fmt::format("launch message larger than {} KiB", kMaxMessage / 1024), {});
      } else {
        read_more();
      }
    } else if (got == 0) {
      auto launch = read_launch(text);
      finish(launch ? kAccepted : "malformed launch message", launch);
    } else {
      finish(out_of_time
                 ? fmt::format("launch message incomplete after {} s", owner->bounds_.read.count())
                 : "launch message unreadable",
             {});
    }
  }

  void finish(std::string_view answer, const std::optional<SecondLaunch>& launch) {
    answer_peer(g_socket_connection_get_socket(connection), answer);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    SingleInstance* instance = owner;
    instance->readers_.erase(this);
    delete this;
    if (launch) {
      instance->on_second_(*launch);
    } else {
      LOG_WARN("Refused a launch message: {}", answer);
    }
  }
};

std::filesystem::path instance_dir(std::string_view identifier,
                                   const std::filesystem::path& runtime_dir) {
  auto dir = runtime_dir / std::string(identifier);
  if ((dir / kSocketName).native().size() < sizeof(sockaddr_un::sun_path)) {
    return dir;
  }
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, runtime_dir.c_str(), -1);
  std::string name = fmt::format("{}-{}-{}", identifier, getuid(), std::string_view(digest, 16));
  g_free(digest);
  return std::filesystem::path(g_get_tmp_dir()) / name;
}

std::filesystem::path instance_dir(std::string_view identifier) {
  return instance_dir(identifier, g_get_user_runtime_dir());
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& dir,
                                                                const SecondLaunch& self,
                                                                Callback on_second,
                                                                InstanceBounds bounds) {
  if (auto made = private_dir(dir); !made) {
    return std::move(made).take_error();
  }
  std::unique_ptr<SingleInstance> guard(new SingleInstance);
  guard->socket_path_ = dir / kSocketName;
  guard->on_second_ = std::move(on_second);
  guard->bounds_ = bounds;
  auto lock_path = dir / "instance.lock";
  // Read-only is enough for the lock, so a lock file that an earlier run's umask left
  // unwritable still opens; its mode is set whatever the umask. A lock of a mode that cannot
  // be set still guards.
  guard->lock_fd_ = open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (guard->lock_fd_ < 0) {
    return error_text(os_error(fmt::format("Failed to open {}", lock_path.string())));
  }
  if (fchmod(guard->lock_fd_, 0600) != 0) {
    LOG_WARN("{}", os_error(fmt::format("Failed to set permissions of {}", lock_path.string())));
  }
  if (flock(guard->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      return error_text(os_error(fmt::format("Failed to lock {}", lock_path.string())));
    }
    auto told = notify_running(guard->socket_path_, guard->lock_fd_, self, bounds.patience);
    if (!told) {
      return std::move(told).take_error();
    }
    if (*told == Notified::told) {
      return std::unique_ptr<SingleInstance>();
    }
    // The running instance ended before it answered; this launch runs in its place.
  }

  auto address = socket_address(guard->socket_path_);
  if (!address) {
    return std::move(address).take_error();
  }
  unlink(guard->socket_path_.c_str());  // left behind by an instance that ended abruptly
  int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0 ||
      bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0 ||
      listen(listen_fd, 8) != 0) {
    std::string failed =
        os_error(fmt::format("Failed to listen on {}", guard->socket_path_.string()));
    if (listen_fd >= 0) {
      close(listen_fd);
    }
    return error_text(failed);
  }
  GError* error = nullptr;
  guard->listener_ = g_socket_new_from_fd(listen_fd, &error);
  if (guard->listener_ == nullptr) {
    close(listen_fd);
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return error_text(fmt::format("Failed to listen on {}: {}", guard->socket_path_.string(), why));
  }
  SingleInstance* instance = guard.get();
  // A connection over the cap is closed unanswered, which its launch takes as an instance not
  // yet listening: it tries again within its patience.
  guard->acceptor_ = std::make_unique<AcceptLoop>(
      guard->listener_, g_main_context_default(), "Launch socket",
      [instance] { return instance->readers_.size() < instance->bounds_.readers; },
      [instance](GSocket* socket) { instance->take(socket); });
  return guard;
}

// Reads a launch of this same user.
void SingleInstance::take(GSocket* socket) {
  GCredentials* peer_user = g_socket_get_credentials(socket, nullptr);
  bool same_user =
      peer_user != nullptr && g_credentials_get_unix_user(peer_user, nullptr) == getuid();
  if (peer_user != nullptr) {
    g_object_unref(peer_user);
  }
  if (!same_user) {
    LOG_WARN("Refused a launch message from another user");
    answer_peer(socket, "launch from another user");
    g_object_unref(socket);  // closes the connection
    return;
  }
  GSocketConnection* connection = g_socket_connection_factory_create_connection(socket);
  g_object_unref(socket);
  (new Reader(this, connection))->read_more();
}

void SingleInstance::stop_accepting() {
  for (Reader* reader : std::exchange(readers_, {})) {
    reader->abandon();
  }
  acceptor_.reset();
  if (listener_ != nullptr) {
    unlink(socket_path_.c_str());
    g_object_unref(listener_);  // closes the socket
    listener_ = nullptr;
  }
}

SingleInstance::~SingleInstance() {
  stop_accepting();
  if (lock_fd_ >= 0) {
    close(lock_fd_);
  }
}

}  // namespace zc::shell
