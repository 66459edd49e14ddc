#pragma once
// A stand-in for the maker's web service on 127.0.0.1: HTTPS with a certificate authority
// made at start, the helper-program list and its archive, the statistics paths and the
// support paths, per-test scripted replies and a record of every request received.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zc::standin {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  Headers headers;     // in the order received, names as sent
  std::string body;
};

struct Reply {
  unsigned status = 200;
  Headers headers;  // Content-Length is added
  std::string body;
  // Send the head and only this many bytes of the body, then send nothing more until the
  // client gives up (or the stand-in stops).
  std::optional<std::size_t> stall_after;

  static Reply json(unsigned status, const nlohmann::json& body);
};

struct Options {
  std::filesystem::path dir;                        // receives ca.pem
  std::filesystem::path programs_dir = "/usr/bin";  // where ffmpeg, ffprobe and ffplay are
  std::string libs_version = "debian-12";           // the listed version of the package
  unsigned short port = 0;                          // 0: a free port
};

class ServiceStandin {
 public:
  // Makes the certificates and the program archive and starts serving on its own thread.
  explicit ServiceStandin(Options options);
  ~ServiceStandin();
  ServiceStandin(const ServiceStandin&) = delete;
  ServiceStandin& operator=(const ServiceStandin&) = delete;

  unsigned short port() const;
  std::string base_url() const;             // "https://127.0.0.1:{port}"
  std::filesystem::path ca_file() const;    // the authority's certificate (PEM)
  std::string program_archive_url() const;  // the listed downloadUrl

  // The next request for `path` (no query) gets `reply` instead of the built-in answer;
  // replies for one path are used in the order pushed.
  void push_reply(const std::string& path, Reply reply);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_for(const std::string& path) const;

  // Stops serving and closes every connection; the destructor does it too.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zc::standin
