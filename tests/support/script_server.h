#pragma once
// A loopback HTTP server for tests whose replies follow a script: each reply is written in
// parts, with a pause before each part, and the connection then ends once the client has
// closed its side, or stays silent until the server stops. Every connection carries one
// request.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zc::test {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // The first header of that name (case-insensitive), or "" when there is none.
  std::string header(std::string_view name) const;
};

struct ReplyPart {
  std::chrono::milliseconds pause{0};
  std::string bytes;
  std::uint64_t times = 1;  // `bytes` sent this many times over, for bodies too big to hold
};

struct ScriptedReply {
  std::vector<ReplyPart> parts;
  bool hold_open = false;  // keep the connection open and silent until the server stops
};

using ReplyScript = std::function<ScriptedReply(const RecordedRequest&)>;

// A status line and headers; `content_length` adds the header when set.
std::string reply_head(int status, std::optional<std::uint64_t> content_length,
                       const std::vector<std::pair<std::string, std::string>>& headers = {});
// A whole reply with its Content-Length, in one part.
ScriptedReply whole_reply(int status, std::string body,
                          const std::vector<std::pair<std::string, std::string>>& headers = {});

// A 200 reply whose body is `size` bytes of 'x' (a multiple of 64 KiB), sent in blocks without
// being held whole; `declared` adds its Content-Length.
ScriptedReply big_reply(std::uint64_t size, bool declared);

class ScriptServer {
 public:
  explicit ScriptServer(ReplyScript script);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path_and_query) const;
  std::vector<RecordedRequest> requests() const;
  // The bytes of replies sent so far, over all connections.
  std::uint64_t bytes_sent() const;

 private:
  void accept_loop();
  void serve(int fd);
  // Waits for the pause; false when the server stops first.
  bool pause(std::chrono::milliseconds pause);

  ReplyScript script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<RecordedRequest> requests_;
  std::uint64_t bytes_sent_ = 0;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace zc::test
