#pragma once
// A stand-in for the maker's web service on 127.0.0.1: HTTPS with a certificate authority
// made at start, the helper-program list and its archive, the statistics paths and the
// support paths, download scenarios, a signed update manifest with its packages, per-test
// scripted replies and a record of every request received.
//
// Download scenarios: /downloads/short (a length announced, fewer bytes sent, then the
// connection closes), /downloads/stalled (part of the body, then silence), /downloads/to-http
// (a redirect to an http address), any other unknown path answers 404. Redirects with a body:
// /moved/{path} answers 302 Found with a small HTML body and Location /{path} (its query
// kept); with `redirect_downloads` the listed archive and the offered update package are
// served behind it.
//
// Updates: /front-api/check_update answers a manifest offering `update_version` with the
// package file `update_package` for this platform, signed with a key pair made at start and a
// trusted comment that binds it to its file, platform and version
// (update_public_key() is the setting that trusts it). The query key `package` picks what the
// manifest offers: "valid" (the default), "tampered" (changed bytes under the valid
// signature) or "wrong-key" (the bytes signed with another key). Without a package file the
// manifest offers version 0.0.0.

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
  Headers headers = {};  // Content-Length is added
  std::string body = {};
  // Send the head and only this many bytes of the body, then send nothing more until the
  // client gives up (or the stand-in stops).
  std::optional<std::size_t> stall_after = {};
  // Announce this Content-Length in place of the body's, send the body, then close.
  std::optional<std::size_t> declared_length = {};

  static Reply json(unsigned status, const nlohmann::json& body);
};

struct Options {
  std::filesystem::path dir = {};                   // receives ca.pem
  std::filesystem::path programs_dir = "/usr/bin";  // where ffmpeg, ffprobe and ffplay are
  std::string libs_version = "debian-12";           // the listed version of the package
  unsigned short port = 0;                          // 0: a free port
  std::filesystem::path update_package = {};        // the offered update's package file
  std::string update_version = "99.0.0";            // the offered update's version
  bool redirect_downloads = false;                  // list the archive and the package under /moved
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
  // Standard base64 of the public-key file that verifies the update packages.
  std::string update_public_key() const;
  std::string update_endpoint() const;  // the manifest's address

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
