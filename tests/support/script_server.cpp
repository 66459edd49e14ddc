#include "support/script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

namespace zc::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<RecordedRequest> read_request(int fd) {
  std::string data;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return std::nullopt;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  RecordedRequest request;
  std::string_view head(data.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  std::size_t first = request_line.find(' ');
  std::size_t second = request_line.find(' ', first + 1);
  request.method = std::string(request_line.substr(0, first));
  request.target = std::string(request_line.substr(first + 1, second - first - 1));
  while (line_end != std::string_view::npos && line_end < head.size()) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(start, line_end - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      colon = line.find(';');
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') {
      value.remove_prefix(1);
    }
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  std::size_t length = 0;
  if (std::string declared = request.header("Content-Length"); !declared.empty()) {
    length = std::stoul(declared);
  }
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return std::nullopt;
    }
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  return request;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) {
      return value;
    }
  }
  return "";
}

std::string reply_head(int status, std::optional<std::uint64_t> content_length,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = fmt::format("HTTP/1.1 {} Scripted\r\nConnection: close\r\n", status);
  if (content_length) {
    head += fmt::format("Content-Length: {}\r\n", *content_length);
  }
  for (const auto& [name, value] : headers) {
    head += fmt::format("{}: {}\r\n", name, value);
  }
  return head + "\r\n";
}

ScriptedReply whole_reply(int status, std::string body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  return ScriptedReply{
      {{std::chrono::milliseconds(0), reply_head(status, body.size(), headers) + body}}};
}

ScriptedReply big_reply(std::uint64_t size, bool declared) {
  constexpr std::uint64_t kBlock = 64 * 1024;
  return ScriptedReply{{{std::chrono::milliseconds(0),
                         reply_head(200, declared ? std::optional(size) : std::nullopt)},
                        {std::chrono::milliseconds(0), std::string(kBlock, 'x'), size / kBlock}}};
}

ScriptServer::ScriptServer(ReplyScript script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot listen on the loopback address");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptServer::~ScriptServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_fds_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  stopped_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  for (auto& connection : connections_) {
    connection.join();
  }
}

std::string ScriptServer::url(std::string_view path_and_query) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path_and_query);
}

std::vector<RecordedRequest> ScriptServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::uint64_t ScriptServer::bytes_sent() const {
  std::lock_guard lock(mutex_);
  return bytes_sent_;
}

void ScriptServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) {
        ::close(fd);
      }
      return;
    }
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

bool ScriptServer::pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  if (pause.count() == 0) {
    return !stopping_;
  }
  return !stopped_cv_.wait_for(lock, pause, [this] { return stopping_; });
}

void ScriptServer::serve(int fd) {
  if (auto request = read_request(fd)) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
    }
    ScriptedReply reply = script_(*request);
    bool open = true;
    for (const ReplyPart& part : reply.parts) {
      open = pause(part.pause);
      for (std::uint64_t k = 0; open && k < part.times; ++k) {
        open = send_all(fd, part.bytes);
        if (open) {
          std::lock_guard lock(mutex_);
          bytes_sent_ += part.bytes.size();
        }
      }
      if (!open) {
        break;
      }
    }
    if (open && reply.hold_open) {
      std::unique_lock lock(mutex_);
      stopped_cv_.wait(lock, [this] { return stopping_; });
    } else if (open) {
      // End the reply with a FIN and keep the socket until the client has read it all and
      // closed its side. Closed at once, a socket whose reply is still queued becomes an
      // orphan, which the kernel resets when it runs short of orphan slots or socket memory
      // (a loaded machine): the client then reads "Connection reset by peer".
      ::shutdown(fd, SHUT_WR);
      char drain[4096];
      while (::recv(fd, drain, sizeof drain, 0) > 0) {
      }
    }
  }
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  ::close(fd);
}

}  // namespace zc::test
