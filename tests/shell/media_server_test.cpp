#include "shell/media_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "support/descriptors_out.h"
#include "support/eventually.h"
#include "support/held_fuse.h"
#include "support/peak_memory.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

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
            std::vector<std::string> extra = {},
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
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
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << url;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// A connection to 127.0.0.1:port whose reads give up after 20 s, so that a server that never
// answers fails the test instead of holding it; -1 when it could not connect.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval guard{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// What the server sent up to the end of an answer's head; less when it closed first or went
// quiet for the read guard.
std::string read_head(int fd) {
  std::string reply;
  char buffer[512];
  ssize_t got = 0;
  while (reply.find("\r\n\r\n") == std::string::npos &&
         (got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  return reply;
}

// "HTTP/1.1 200 OK": 200; 0 when no status line came.
long status_of(const std::string& head) {
  return head.size() > 12 && head.starts_with("HTTP/1.") ? std::stol(head.substr(9, 3)) : 0;
}

// Whether the server closes the connection (after whatever it still sends) before the read
// guard runs out.
bool closed_by_server(int fd) {
  char buffer[4096];
  ssize_t got = 0;
  while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
  }
  return got == 0 || errno == ECONNRESET;
}

// The status code of one request sent as raw text to 127.0.0.1:port (HTTP clients send one
// Host header only); 0 when no status line came.
long raw_status(int port, const std::string& request) {
  int fd = connect_to(port);
  long status = fd >= 0 && send_all(fd, request) ? status_of(read_head(fd)) : 0;
  if (fd >= 0) {
    close(fd);
  }
  return status;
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

  std::string url_of(const std::filesystem::path& path) const { return url_in(*server_, path); }

  static std::string url_in(const MediaServer& server, const std::filesystem::path& path) {
    char* encoded = curl_easy_escape(nullptr, path.c_str(), 0);
    std::string url = server.base_url() + encoded;
    curl_free(encoded);
    return url;
  }

  // "127.0.0.1:PORT" of a server's base URL, and its port.
  static std::string host_of(const MediaServer& server) {
    std::string_view url = server.base_url();
    url.remove_prefix(std::string_view("http://").size());
    return std::string(url.substr(0, url.find('/')));
  }
  static int port_of(const MediaServer& server) {
    std::string host = host_of(server);
    return std::stoi(host.substr(host.rfind(':') + 1));
  }

  // The raw head of a request for `file` through `server`, without its closing blank line.
  static std::string head_for(const MediaServer& server, const std::string& method,
                              const std::filesystem::path& file) {
    std::string url = url_in(server, file);
    std::string target = url.substr(url.find('/', std::string_view("http://").size()));
    return method + " " + target + " HTTP/1.1\r\nHost: " + host_of(server) + "\r\n";
  }

  // Starts another server on the fixture's folder with a connection cap, and a head time and
  // idle time of the given length.
  static std::unique_ptr<MediaServer> start_with(
      std::size_t max_connections, std::chrono::milliseconds timeout,
      std::chrono::milliseconds folder_bound = kFolderStepBound) {
    auto started = MediaServer::start({.scope = {"**"},
                                       .page_origin = "zc://localhost",
                                       .max_connections = max_connections,
                                       .head_timeout = timeout,
                                       .idle_timeout = timeout,
                                       .folder_bound = folder_bound});
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(started).value() : nullptr;
  }

  // Mounts a FUSE folder whose requests can be held, holding a large file; the reason why not
  // where no FUSE mount can be made.
  std::optional<std::string> mount_held() {
    std::ofstream(backing_.path() / "held.mp4").close();
    std::filesystem::resize_file(backing_.path() / "held.mp4", std::uintmax_t{256} << 20);
    auto mounted = test::HeldFuse::mount(backing_.path());
    if (!mounted) {
      return mounted.error();
    }
    fuse_.emplace(std::move(mounted).value());
    held_ = fuse_->path() / "held.mp4";
    return std::nullopt;
  }

  // A connection whose request for the held file waits in its open, or in a read of its body
  // once its head has come.
  int held_request(const MediaServer& server, bool in_read) {
    int fd = connect_to(port_of(server));
    EXPECT_GE(fd, 0);
    if (!in_read) {
      fuse_->hold();
    }
    EXPECT_TRUE(send_all(fd, head_for(server, "GET", held_) + "\r\n"));
    bool held = false;
    if (in_read) {
      EXPECT_EQ(status_of(read_head(fd)), 200);
      fuse_->hold();
      // The server reads on as the client takes the body.
      auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      char buffer[1 << 16];
      while (!(held = fuse_->wait_held(std::chrono::milliseconds(20))) &&
             std::chrono::steady_clock::now() < guard) {
        recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      }
    } else {
      held = fuse_->wait_held(std::chrono::seconds(20));
    }
    EXPECT_TRUE(held);
    return fd;
  }

  test::TempDir dir_;
  std::filesystem::path file_;
  std::string content_;
  std::unique_ptr<MediaServer> server_;
  test::TempDir backing_;
  std::optional<test::HeldFuse> fuse_;
  std::filesystem::path held_;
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
  auto url = [&](const std::filesystem::path& p) { return url_in(**started, p); };
  EXPECT_EQ(fetch(url(inside)).status, 200);
  EXPECT_EQ(fetch(url(dir.path() / "b.mp4")).status, 404);
  // Refused before or by the scope check: never served.
  EXPECT_NE(fetch(url(dir.path() / "in" / ".." / "b.mp4")).status, 200);
}

// Refusals come from the head alone: the body is never waited for, however large it claims
// to be.
TEST_F(media_server, RefusesABodyBeforeItIsSent) {
  struct Case {
    const char* what;
    std::string head;  // without the body's header and the blank line
    const char* body_header;
    long status;
  };
  const Case cases[] = {
      {"post with a length", head_for(*server_, "POST", dir_.path() / "nope"),
       "Content-Length: 2147483648", 405},
      {"post, chunked", head_for(*server_, "POST", file_), "Transfer-Encoding: chunked", 405},
      {"get with a length", head_for(*server_, "GET", file_), "Content-Length: 2147483648", 413},
      {"head, chunked", head_for(*server_, "HEAD", file_), "Transfer-Encoding: chunked", 413},
      // libsoup refuses this address itself before the handler sees it.
      {"an https address",
       "POST https://" + host_of(*server_) + "/x HTTP/1.1\r\nHost: " + host_of(*server_) + "\r\n",
       "Content-Length: 2147483648", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connect_to(port_of(*server_));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.head + c.body_header + "\r\n\r\n"));
    std::string head = read_head(fd);
    EXPECT_EQ(status_of(head), c.status) << head;
    if (c.status == 405) {
      EXPECT_NE(head.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << head;
    }
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
    close(fd);
  }
  EXPECT_EQ(fetch(url_of(file_)).status, 200);
}

// A client that sends its body all the same: the server reads it only to discard it.
TEST_F(media_server, KeepsNothingOfARefusedBody) {
  constexpr std::size_t kBlock = 1 << 20;
  constexpr std::size_t kBlocks = 64;
  const std::string block(kBlock, 'x');
  struct Case {
    const char* what;
    std::string body_header;
    std::string before, after;  // framing around the blocks
  };
  const Case cases[] = {
      {"with a length", fmt::format("Content-Length: {}", kBlock * kBlocks), "", ""},
      {"chunked", "Transfer-Encoding: chunked", fmt::format("{:x}\r\n", kBlock * kBlocks),
       "\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connect_to(port_of(*server_));
    ASSERT_GE(fd, 0);
    test::reset_peak_memory();
    std::uint64_t before = test::peak_memory();
    bool sent =
        send_all(fd, head_for(*server_, "POST", file_) + c.body_header + "\r\n\r\n" + c.before);
    for (std::size_t i = 0; sent && i < kBlocks; ++i) {
      sent = send_all(fd, block);
    }
    sent = sent && send_all(fd, c.after);
    EXPECT_TRUE(sent);
    EXPECT_EQ(status_of(read_head(fd)), 405);
    EXPECT_TRUE(closed_by_server(fd));
    close(fd);
    EXPECT_LT(test::peak_memory(), before + kBlock * kBlocks / 4);
  }
}

// Descriptors that run out stop the server from taking connections only while they are out.
TEST_F(media_server, ServesAgainOnceDescriptorsAreFree) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks read memory through a pipe of their own, which cannot be
  // made while the process has no descriptor left.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  // Read through a descriptor opened now: none is left while the server cannot accept.
  std::ifstream log(test::test_log_file(), std::ios::binary | std::ios::ate);
  std::streamoff log_start = log.tellg();
  auto logged = [&] {
    log.clear();
    log.seekg(log_start);
    return std::string(std::istreambuf_iterator<char>(log), {});
  };
  int waiting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  test::DescriptorsOut descriptors;
  ASSERT_TRUE(descriptors.out());

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_of(*server_)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  bool noticed = test::eventually(
      [&] { return logged().find("Media server cannot accept") != std::string::npos; });
  descriptors.release();
  EXPECT_TRUE(noticed) << logged();

  timeval guard{20, 0};
  setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  ASSERT_TRUE(send_all(waiting, head_for(*server_, "HEAD", file_) + "\r\n"));
  EXPECT_EQ(status_of(read_head(waiting)), 200);
  close(waiting);
  EXPECT_EQ(fetch(url_of(file_)).status, 200);
}

// Connections that showed the token, over the cap, are closed at once; a request is served
// again once one of them closes.
TEST_F(media_server, ClosesConnectionsOverItsCap) {
  constexpr std::size_t kCap = 4;
  // Far more than the socket buffers take: an answer that is not read stays open.
  auto large = dir_.path() / "large.mp4";
  std::ofstream(large).close();
  std::filesystem::resize_file(large, std::uintmax_t{1} << 30);
  auto server = start_with(kCap, std::chrono::minutes(10));
  ASSERT_TRUE(server);
  int port = port_of(*server);
  std::vector<int> held;
  for (std::size_t i = 0; i < kCap; ++i) {
    held.push_back(connect_to(port));
    ASSERT_GE(held.back(), 0);
    ASSERT_TRUE(send_all(held.back(), head_for(*server, "GET", large) + "\r\n"));
    ASSERT_EQ(status_of(read_head(held.back())), 200);
  }
  int over = connect_to(port);
  ASSERT_GE(over, 0);
  // Whatever it sends, it is not answered.
  send_all(over, head_for(*server, "HEAD", file_) + "\r\n");
  EXPECT_EQ(read_head(over), "");
  EXPECT_TRUE(closed_by_server(over));
  close(over);

  close(held.back());
  held.pop_back();
  EXPECT_TRUE(test::eventually(
      [&] { return raw_status(port, head_for(*server, "HEAD", file_) + "\r\n") == 200; }));
  for (int fd : held) {
    close(fd);
  }
}

// Connections that never show the token, however many, take no room from those that do: they
// are kept in a pool of their own, the oldest dropped first.
TEST_F(media_server, AFloodWithoutTheTokenCrowdsOutNoRequest) {
  constexpr int kFlood = 200;
  // Only the pool's bound drops one before the idle time.
  auto server = start_with(kMaxMediaConnections, std::chrono::minutes(10));
  ASSERT_TRUE(server);
  int port = port_of(*server);
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(connect_to(port));
    ASSERT_GE(flood.back(), 0);
    if (i % 2 == 1) {
      // Half of them have begun a head.
      ASSERT_TRUE(send_all(flood.back(), head_for(*server, "GET", file_)));
    }
  }
  for (int i = 0; i < 10; ++i) {
    Reply reply = fetch(url_in(*server, file_), "GET", {"Range: bytes=0-9"});
    EXPECT_EQ(reply.status, 206) << "request " << i;
    EXPECT_EQ(reply.body, content_.substr(0, 10)) << "request " << i;
  }
  EXPECT_TRUE(closed_by_server(flood.front())) << "the oldest was kept";
  for (int fd : flood) {
    close(fd);
  }
}

// A connection that does not deliver a whole head within the idle time is closed, however it
// trickles.
TEST_F(media_server, DropsIdleConnections) {
  auto server = start_with(kMaxMediaConnections, std::chrono::milliseconds(200));
  ASSERT_TRUE(server);
  struct Case {
    const char* what;
    std::string start;  // sent at once
    bool trickle;       // then one more byte whenever the server stayed quiet for 50 ms
  };
  const Case cases[] = {
      {"silent", "", false},
      {"head cut short", head_for(*server, "GET", file_), false},
      {"trickled head", head_for(*server, "GET", file_) + "X-Slow: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connect_to(port_of(*server));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.start));
    bool closed = false;
    auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (c.trickle && !closed && std::chrono::steady_clock::now() < guard) {
      pollfd watch{fd, POLLIN, 0};
      closed = poll(&watch, 1, 50) > 0 || !send_all(fd, "a");
    }
    EXPECT_TRUE(closed_by_server(fd));
    close(fd);
  }
  EXPECT_EQ(fetch(url_in(*server, file_)).status, 200);
}

// A connection that shows no token is dropped well before the idle time of a refused request.
TEST_F(media_server, DropsAConnectionThatShowsNoTokenSoon) {
  int fd = connect_to(port_of(*server_));
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_by_server(fd));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kMediaIdleTimeout);
  close(fd);
}

// Each connection carries one request, and its answer says so.
TEST_F(media_server, ClosesEachConnectionAfterItsAnswer) {
  int fd = connect_to(port_of(*server_));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, head_for(*server_, "GET", file_) + "Range: bytes=0-9\r\n\r\n"));
  std::string head = read_head(fd);
  EXPECT_EQ(status_of(head), 206);
  EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
  EXPECT_TRUE(closed_by_server(fd));
  close(fd);
}

struct HeldStep {
  const char* what;
  bool in_read;
};
constexpr HeldStep kHeldSteps[] = {{"held in its open", false}, {"held in a read", true}};

TEST_F(media_server, AFileOnAFolderThatDoesNotAnswerHoldsOnlyItsOwnRequest) {
  if (auto refused = mount_held()) {
    GTEST_SKIP() << *refused;
  }
  auto server = start_with(kMaxMediaConnections, kMediaIdleTimeout, std::chrono::minutes(10));
  ASSERT_TRUE(server);
  for (const HeldStep& step : kHeldSteps) {
    SCOPED_TRACE(step.what);
    int fd = held_request(*server, step.in_read);
    Reply local =
        fetch(url_in(*server, file_), "GET", {"Range: bytes=10-19"}, std::chrono::seconds(1));
    EXPECT_EQ(local.status, 206);
    EXPECT_EQ(local.body, content_.substr(10, 10));
    fuse_->release();
    close(fd);
  }
}

TEST_F(media_server, AHeldRequestEndsOnceItsStepHasWaitedTheBound) {
  if (auto refused = mount_held()) {
    GTEST_SKIP() << *refused;
  }
  auto server = start_with(kMaxMediaConnections, kMediaIdleTimeout, std::chrono::seconds(2));
  ASSERT_TRUE(server);
  for (const HeldStep& step : kHeldSteps) {
    SCOPED_TRACE(step.what);
    int fd = held_request(*server, step.in_read);
    if (step.in_read) {
      // The body ends short of the file.
      EXPECT_TRUE(closed_by_server(fd));
    } else {
      EXPECT_EQ(status_of(read_head(fd)), 404);
    }
    fuse_->release();
    close(fd);
  }
}

// A held request whose client has gone takes no place from the others.
TEST_F(media_server, AClientThatGoesEndsItsHeldRequest) {
  if (auto refused = mount_held()) {
    GTEST_SKIP() << *refused;
  }
  auto server = start_with(1, kMediaIdleTimeout, std::chrono::minutes(10));
  ASSERT_TRUE(server);
  for (const HeldStep& step : kHeldSteps) {
    SCOPED_TRACE(step.what);
    close(held_request(*server, step.in_read));
    EXPECT_TRUE(test::eventually([&] {
      return raw_status(port_of(*server), head_for(*server, "HEAD", file_) + "\r\n") == 200;
    }));
    fuse_->release();
  }
}

TEST_F(media_server, StopsWhileARequestIsHeld) {
  if (auto refused = mount_held()) {
    GTEST_SKIP() << *refused;
  }
  for (const HeldStep& step : kHeldSteps) {
    SCOPED_TRACE(step.what);
    auto server = start_with(kMaxMediaConnections, kMediaIdleTimeout, std::chrono::minutes(10));
    ASSERT_TRUE(server);
    int fd = held_request(*server, step.in_read);
    auto stopping = std::async(std::launch::async, [&] { server.reset(); });
    bool stopped = stopping.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    fuse_->release();
    stopping.wait();
    EXPECT_TRUE(stopped);
    close(fd);
  }
}

}  // namespace
}  // namespace zc::shell
