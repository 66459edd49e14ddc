#include "shell/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_text.h"
#include "log.h"

namespace zc::shell {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::single_instance";
constexpr std::size_t kMaxMessage = 64 * 1024;
// How often a launch waiting for the running instance's answer checks that it still runs.
constexpr int kLockCheckMs = 200;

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
  return ok_status();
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

enum class ReadEnd { complete, timed_out, failed };

// Appends what arrives until the end of the stream (complete), a pause of `timeout_ms`
// (timed_out: a later call goes on), an error or the size limit (failed).
ReadEnd read_all(int fd, std::string& out, int timeout_ms) {
  char buffer[4096];
  while (out.size() < kMaxMessage) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, timeout_ms);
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

enum class Delivery { acknowledged, not_delivered, lock_taken };

// Sends this launch and waits for the acknowledgement for as long as the running instance
// holds the lock: its main loop answers, and a long task may hold that loop.
Result<Delivery> deliver(const sockaddr_un& address, int lock_fd, const SecondLaunch& self) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return error_text(os_error("Failed to open a socket"));
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_un)) != 0) {
    close(fd);
    return Delivery::not_delivered;
  }
  nlohmann::json message{{"args", self.args}, {"cwd", self.cwd}};
  bool sent = write_all(fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  shutdown(fd, SHUT_WR);
  std::string ack;
  ReadEnd end = sent ? read_all(fd, ack, kLockCheckMs) : ReadEnd::failed;
  while (end == ReadEnd::timed_out) {
    auto held = lock_held_elsewhere(lock_fd);
    if (!held || !*held) {
      close(fd);
      return held ? Result<Delivery>(Delivery::lock_taken) : std::move(held).take_error();
    }
    end = read_all(fd, ack, kLockCheckMs);
  }
  close(fd);
  return end == ReadEnd::complete && ack == "ok" ? Delivery::acknowledged : Delivery::not_delivered;
}

enum class Notified { told, lock_taken };

// Tells the running instance about this launch. When that instance ends before it has
// answered, this launch takes the lock instead (lock_taken).
Result<Notified> notify_running(const std::filesystem::path& socket_path, int lock_fd,
                                const SecondLaunch& self) {
  auto address = socket_address(socket_path);
  if (!address) {
    return std::move(address).take_error();
  }
  for (;;) {
    auto delivery = deliver(*address, lock_fd, self);
    if (!delivery) {
      return std::move(delivery).take_error();
    }
    if (*delivery != Delivery::not_delivered) {
      return *delivery == Delivery::acknowledged ? Notified::told : Notified::lock_taken;
    }
    // Not reached, or no answer: the instance is still starting to listen, or ending.
    auto held = lock_held_elsewhere(lock_fd);
    if (!held) {
      return std::move(held).take_error();
    }
    if (!*held) {
      return Notified::lock_taken;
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

}  // namespace

std::filesystem::path instance_dir(std::string_view identifier) {
  return std::filesystem::path(g_get_user_runtime_dir()) / std::string(identifier);
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& dir,
                                                                const SecondLaunch& self,
                                                                Callback on_second) {
  if (auto made = private_dir(dir); !made) {
    return std::move(made).take_error();
  }
  std::unique_ptr<SingleInstance> guard(new SingleInstance);
  guard->socket_path_ = dir / "instance.sock";
  guard->on_second_ = std::move(on_second);
  auto lock_path = dir / "instance.lock";
  guard->lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (guard->lock_fd_ < 0) {
    return error_text(os_error(fmt::format("Failed to open {}", lock_path.string())));
  }
  if (flock(guard->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      return error_text(os_error(fmt::format("Failed to lock {}", lock_path.string())));
    }
    auto told = notify_running(guard->socket_path_, guard->lock_fd_, self);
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
  guard->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (guard->listen_fd_ < 0 ||
      bind(guard->listen_fd_, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) !=
          0 ||
      listen(guard->listen_fd_, 8) != 0) {
    return error_text(
        os_error(fmt::format("Failed to listen on {}", guard->socket_path_.string())));
  }
  guard->source_ = g_unix_fd_add(
      guard->listen_fd_, G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<SingleInstance*>(data);
        int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
          return G_SOURCE_CONTINUE;
        }
        ucred cred{};
        socklen_t length = sizeof cred;
        if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
            cred.uid != getuid()) {
          LOG_WARN("Refused a launch message from another user");
          close(peer);
          return G_SOURCE_CONTINUE;
        }
        std::string text;
        bool complete = read_all(peer, text, 2000) == ReadEnd::complete;
        if (complete) {
          write_all(peer, "ok");
        }
        close(peer);
        if (auto launch = complete ? read_launch(text) : std::nullopt; launch) {
          self->on_second_(*launch);
        }
        return G_SOURCE_CONTINUE;
      },
      guard.get());
  return guard;
}

SingleInstance::~SingleInstance() {
  if (source_ != 0) {
    g_source_remove(source_);
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    close(lock_fd_);
  }
}

}  // namespace zc::shell
