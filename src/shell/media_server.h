#pragma once
// The loopback HTTP server through which the page plays local media files: bound to
// 127.0.0.1 on a random port, every address carrying a random 128-bit token as its first path
// segment, followed by the file's absolute path as one component. GET and HEAD only, Range
// answered with 206/416, the query string ignored, one request per connection. Connections
// that have not shown the token cannot crowd out those that have. It runs on a thread of its
// own; each file's open and reads run on threads of their own, so that a file on a folder that
// does not answer holds only the requests for it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/folder_call.h"
#include "base/result.h"

namespace zc::shell {

// Connections that have shown a valid token, over this many, are closed as they come.
inline constexpr std::size_t kMaxMediaConnections = 64;
// Connections that have not shown one yet (their request's head is not in, or was refused)
// are kept in a pool of their own: a new one over this many drops the oldest.
inline constexpr std::size_t kMaxUnprovenMediaConnections = 16;
// How long a connection may take to deliver its request's head, whose first line shows the
// token: the page's own connections send theirs at once.
inline constexpr std::chrono::milliseconds kMediaHeadTimeout = std::chrono::seconds(5);
// How long the rest of a refused request is read and dropped.
inline constexpr std::chrono::milliseconds kMediaIdleTimeout = std::chrono::seconds(20);

struct MediaServerSettings {
  std::vector<std::string> scope;  // glob patterns of the files that may be served
  std::string page_origin;         // the only origin given Access-Control-Allow-Origin
  std::size_t max_connections = kMaxMediaConnections;
  std::chrono::milliseconds head_timeout = kMediaHeadTimeout;
  std::chrono::milliseconds idle_timeout = kMediaIdleTimeout;
  std::size_t max_unproven = kMaxUnprovenMediaConnections;
  // How long the open of a file or one read of it may wait: the request then ends without it.
  std::chrono::milliseconds folder_bound = kFolderStepBound;
};

class MediaServer {
 public:
  static Result<std::unique_ptr<MediaServer>> start(MediaServerSettings settings);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // "http://127.0.0.1:PORT/TOKEN/": the page appends the encoded path.
  const std::string& base_url() const { return base_url_; }

  struct State;

 private:
  explicit MediaServer(std::unique_ptr<State> state, std::string base_url);
  std::unique_ptr<State> state_;
  std::string base_url_;
};

}  // namespace zc::shell
