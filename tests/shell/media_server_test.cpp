#include "shell/media_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "support/temp_dir.h"

namespace zc::shell {
namespace {

struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

size_t take_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t take_header(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * count;
}

Reply fetch(const std::string& url, const std::string& method = "GET",
            std::vector<std::string> extra = {}) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_slist* headers = nullptr;
  for (const std::string& h : extra) {
    headers = curl_slist_append(headers, h.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, take_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << url;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// The status code of one request sent as raw text to 127.0.0.1:port (HTTP clients send one
// Host header only); 0 when no status line came.
long raw_status(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[512];
    ssize_t got = 0;
    while (reply.find("\r\n") == std::string::npos &&
           (got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
      reply.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  // "HTTP/1.1 200 OK"
  return reply.size() > 12 ? std::stol(reply.substr(9, 3)) : 0;
}

// A file whose name needs encoding (and would change if decoded twice), in a folder of its
// own.
class media_server : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "clip 100% #1 a%41.mp4";
    std::ofstream out(file_, std::ios::binary);
    for (int i = 0; i < 1000; ++i) {
      content_.push_back(static_cast<char>(i % 251));
    }
    out << content_;
    out.close();
    auto started = MediaServer::start({{"**"}, "zc://localhost"});
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(started).value();
  }

  std::string url_of(const std::filesystem::path& path) const {
    char* encoded = curl_easy_escape(nullptr, path.c_str(), 0);
    std::string url = server_->base_url() + encoded;
    curl_free(encoded);
    return url;
  }

  test::TempDir dir_;
  std::filesystem::path file_;
  std::string content_;
  std::unique_ptr<MediaServer> server_;
};

TEST_F(media_server, AnswersRangesOfTheFile) {
  struct Case {
    const char* range;  // null: no Range header
    long status;
    std::size_t first;
    std::size_t length;
    const char* content_range;
  };
  const Case cases[] = {
      {nullptr, 200, 0, 1000, nullptr},
      {"bytes=0-", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=100-199", 206, 100, 100, "bytes 100-199/1000"},
      {"bytes=-500", 206, 500, 500, "bytes 500-999/1000"},
      {"bytes=990-5000", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "no range");
    std::vector<std::string> headers;
    if (c.range) {
      headers.push_back(std::string("Range: ") + c.range);
    }
    Reply reply = fetch(url_of(file_) + "?t=123", "GET", headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, content_.substr(c.first, c.length));
    EXPECT_EQ(reply.headers["accept-ranges"], "bytes");
    if (c.content_range) {
      EXPECT_EQ(reply.headers["content-range"], c.content_range);
    }
    if (c.status != 416) {
      EXPECT_EQ(reply.headers["content-type"], "video/mp4");
    }
  }
}

TEST_F(media_server, HeadAnswersTheLengthWithoutABody) {
  Reply reply = fetch(url_of(file_), "HEAD", {"Range: bytes=100-199"});
  EXPECT_EQ(reply.status, 206);
  EXPECT_EQ(reply.headers["content-length"], "100");
  EXPECT_TRUE(reply.body.empty());
}

TEST_F(media_server, RefusesWhatIsNotOurs) {
  std::string good = url_of(file_);
  std::string token_less = good;
  std::size_t token_at = good.find('/', std::string("http://").size()) + 1;
  std::string bad_token = good;
  bad_token[token_at] = bad_token[token_at] == 'a' ? 'b' : 'a';
  std::string port = good.substr(0, token_at - 1).substr(good.rfind(':', token_at) + 1);
  // The token segment with `more` after it, or `fewer` of its characters taken off.
  const std::string& base = server_->base_url();
  auto token_changed = [&](const std::string& more, std::size_t fewer) {
    return base.substr(0, base.size() - 1 - fewer) + more + "/" + good.substr(base.size());
  };
  struct Case {
    const char* what;
    std::string url;
    std::string method;
    std::vector<std::string> headers;
    long status;
  };
  const Case cases[] = {
      {"bad token", bad_token, "GET", {}, 404},
      {"the token and more", token_changed("0", 0), "GET", {}, 404},
      {"the token cut short", token_changed("", 1), "GET", {}, 404},
      {"no token",
       server_->base_url().substr(0, token_at) + url_of(file_).substr(server_->base_url().size()),
       "GET",
       {},
       404},
      {"missing file", url_of(dir_.path() / "missing.mp4"), "GET", {}, 404},
      {"a folder", url_of(dir_.path()), "GET", {}, 404},
      {"relative path", server_->base_url() + "clip.mp4", "GET", {}, 404},
      {"other host", good, "GET", {"Host: evil.example:" + port}, 400},
      {"post", good, "POST", {}, 405},
      {"put", good, "PUT", {}, 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply = fetch(c.url, c.method, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.body.empty() || c.status == 200);
  }
}

TEST_F(media_server, AnswersOnlyOneHostHeaderWithOurAddress) {
  std::string url = url_of(file_);
  std::size_t path_at = url.find('/', std::string("http://").size());
  std::string ours =
      url.substr(std::string("http://").size(), path_at - std::string("http://").size());
  int port = std::stoi(ours.substr(ours.rfind(':') + 1));
  std::string other = "evil.example:" + std::to_string(port);
  struct Case {
    const char* what;
    std::vector<std::string> hosts;  // one header line each
    long status;
    const char* version = "HTTP/1.1";
  };
  const Case cases[] = {
      {"ours", {ours}, 200},
      {"another host", {other}, 400},
      {"another host, then ours", {other, ours}, 400},
      {"ours, then another host", {ours, other}, 400},
      {"ours twice", {ours, ours}, 400},
      {"ours twice in one header", {ours + ", " + ours}, 400},
      {"empty", {""}, 400},
      {"none", {}, 400},
      {"ours, HTTP/1.0", {ours}, 200, "HTTP/1.0"},
      {"none, HTTP/1.0", {}, 400, "HTTP/1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string request = "GET " + url.substr(path_at) + " " + c.version + "\r\n";
    for (const std::string& host : c.hosts) {
      request += "Host: " + host + "\r\n";
    }
    request += "Connection: close\r\n\r\n";
    EXPECT_EQ(raw_status(port, request), c.status);
  }
}

TEST_F(media_server, RefusesAFifoWithoutWaitingForAWriter) {
  std::filesystem::path fifo = dir_.path() / "pipe.mp4";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  long status = fetch(url_of(fifo)).status;
  // Releases a server held in open() so that the test can end.
  close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  EXPECT_EQ(status, 404);
  EXPECT_EQ(fetch(url_of(file_)).status, 200);
}

TEST_F(media_server, AllowsOnlyThePageOrigin) {
  Reply ours = fetch(url_of(file_), "GET", {"Origin: zc://localhost"});
  EXPECT_EQ(ours.headers["access-control-allow-origin"], "zc://localhost");
  Reply other = fetch(url_of(file_), "GET", {"Origin: http://example.com"});
  EXPECT_EQ(other.headers.count("access-control-allow-origin"), 0u);
}

TEST_F(media_server, ServesOnlyTheScope) {
  test::TempDir dir;
  std::filesystem::path inside = dir.path() / "in" / "a.mp4";
  std::filesystem::create_directories(inside.parent_path());
  std::ofstream(inside) << "data";
  std::ofstream(dir.path() / "b.mp4") << "data";
  auto started = MediaServer::start({{(dir.path() / "in" / "*").string()}, "zc://localhost"});
  ASSERT_TRUE(started);
  auto url = [&](const std::filesystem::path& p) {
    char* e = curl_easy_escape(nullptr, p.c_str(), 0);
    std::string u = (*started)->base_url() + e;
    curl_free(e);
    return u;
  };
  EXPECT_EQ(fetch(url(inside)).status, 200);
  EXPECT_EQ(fetch(url(dir.path() / "b.mp4")).status, 404);
  // Refused before or by the scope check: never served.
  EXPECT_NE(fetch(url(dir.path() / "in" / ".." / "b.mp4")).status, 200);
}

}  // namespace
}  // namespace zc::shell
