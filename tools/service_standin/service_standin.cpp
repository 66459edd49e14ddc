#include "service_standin.h"

#include <chrono>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "minisign_signer.h"
#include "platform/self_update.h"
#include "program_archive.h"
#include "service/minisign.h"
#include "test_ca.h"

namespace zc::standin {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

constexpr std::string_view kArchivePath = "/downloads/ffmpeg-linux.zip";
constexpr std::string_view kManifestPath = "/front-api/check_update";
constexpr std::string_view kPackagePath = "/updates/zephyr-cast";
constexpr std::string_view kTamperedPackagePath = "/updates/zephyr-cast-tampered";
constexpr std::string_view kMovedPrefix = "/moved";

std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc));
}

json envelope(int code, std::string message, json data = json::object()) {
  return json{{"code", code}, {"message", std::move(message)}, {"data", std::move(data)}};
}

std::string query_value(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) {
    return {};
  }
  std::string query = target.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto end = query.find('&', pos);
    std::string pair = query.substr(pos, end == std::string::npos ? end : end - pos);
    if (pair.starts_with(key + "=")) {
      return pair.substr(key.size() + 1);
    }
    if (end == std::string::npos) {
      break;
    }
    pos = end + 1;
  }
  return {};
}

// The support tickets of every caller, kept in memory.
class TicketStore {
 public:
  json summary() const {
    json by_status = {{"open", 0}, {"replied", 0}, {"closed", 0}};
    for (const auto& t : tickets_) {
      by_status[t["status"].get<std::string>()] =
          by_status[t["status"].get<std::string>()].get<int>() + 1;
    }
    return envelope(20000, "ok", {{"total", tickets_.size()}, {"byStatus", by_status}});
  }

  json create(const json& body) {
    std::string subject = body.value("subject", "");
    std::string message = body.value("message", "");
    if (subject.empty() || message.empty()) {
      return envelope(40001, "subject and message are required");
    }
    std::string id = fmt::format("t{}", ++last_id_);
    json ticket = {{"id", id},
                   {"ticket_no", fmt::format("{}", 1000 + last_id_)},
                   {"subject", subject},
                   {"status", "open"},
                   {"updated_at", now_text()},
                   {"messages", json::array()}};
    tickets_.push_back(ticket);
    add_message(tickets_.back(), "customer", message);
    return envelope(20000, "ok", {{"ticketId", id}});
  }

  json list() const {
    json items = json::array();
    for (auto it = tickets_.rbegin(); it != tickets_.rend(); ++it) {
      json row = *it;
      row.erase("messages");
      items.push_back(row);
    }
    return envelope(20000, "ok", {{"items", items}, {"total", tickets_.size()}});
  }

  json detail(const std::string& id) const {
    const json* t = find(id);
    if (t == nullptr) {
      return envelope(40400, "ticket not found");
    }
    json ticket = *t;
    ticket.erase("messages");
    return envelope(20000, "ok", {{"ticket", ticket}, {"messages", (*t)["messages"]}});
  }

  json append(const json& body) {
    json* t = find(body.value("ticketId", ""));
    if (t == nullptr) {
      return envelope(40400, "ticket not found");
    }
    add_message(*t, "customer", body.value("message", ""));
    (*t)["status"] = "open";
    return envelope(20000, "ok");
  }

  json update_status(const json& body) {
    json* t = find(body.value("ticketId", ""));
    if (t == nullptr) {
      return envelope(40400, "ticket not found");
    }
    (*t)["status"] = body.value("status", "open");
    (*t)["updated_at"] = now_text();
    return envelope(20000, "ok");
  }

 private:
  const json* find(const std::string& id) const {
    for (const auto& t : tickets_) {
      if (t["id"] == id) {
        return &t;
      }
    }
    return nullptr;
  }
  json* find(const std::string& id) {
    return const_cast<json*>(static_cast<const TicketStore*>(this)->find(id));
  }
  void add_message(json& ticket, const std::string& role, const std::string& content) {
    ticket["messages"].push_back({{"id", fmt::format("m{}", ++last_message_id_)},
                                  {"role", role},
                                  {"content", content},
                                  {"created_at", now_text()}});
    ticket["updated_at"] = now_text();
  }

  std::vector<json> tickets_;
  int last_id_ = 0;
  int last_message_id_ = 0;
};

std::string response_bytes(const Reply& reply) {
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                  std::string(http::obsolete_reason(http::int_to_status(reply.status))));
  for (const auto& [name, value] : reply.headers) {
    out += fmt::format("{}: {}\r\n", name, value);
  }
  out +=
      fmt::format("Content-Length: {}\r\n\r\n", reply.declared_length.value_or(reply.body.size()));
  out += reply.stall_after ? reply.body.substr(0, *reply.stall_after) : reply.body;
  return out;
}

}  // namespace

Reply Reply::json(unsigned status, const nlohmann::json& body) {
  return Reply{status, {{"Content-Type", "application/json"}}, body.dump(), std::nullopt};
}

struct ServiceStandin::Impl {
  Options options;
  // The served connections and whether serving is ending, touched on the serving thread
  // only. Declared before `io`, whose end destroys any session still suspended.
  std::set<tcp::socket*> open_sockets;
  bool stopping = false;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::thread thread;
  std::string archive;
  std::filesystem::path ca_file;

  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;
  std::map<std::string, std::deque<Reply>> scripted;
  TicketStore tickets;
  tools::MinisignKeyPair update_keys = tools::make_minisign_key_pair();
  tools::MinisignKeyPair other_keys = tools::make_minisign_key_pair();
  std::string package;

  std::string tampered_package() const {
    std::string bytes = package;
    bytes[bytes.size() / 2] ^= 0x01;
    return bytes;
  }

  json update_manifest(const std::string& choice) const {
    if (package.empty()) {
      return json{{"version", "0.0.0"}, {"platforms", json::object()}};
    }
    const auto& keys = choice == "wrong-key" ? other_keys : update_keys;
    std::string signature = tools::minisign_sign(
        keys, package,
        fmt::format("timestamp:1767225600\tfile:zephyr-cast\tplatform:{}\tversion:{}",
                    platform::update_target(), options.update_version));
    std::string path(choice == "tampered" ? kTamperedPackagePath : kPackagePath);
    path = download_path(path);
    return json{{"version", options.update_version},
                {"notes", "{\"force_update\":false}\n---\nA release of the stand-in."},
                {"pub_date", "2026-01-01T00:00:00Z"},
                {"platforms",
                 {{platform::update_target(),
                   {{"url", base_url() + path}, {"signature", encode_base64(signature)}}}}}};
  }

  std::string base_url() const { return fmt::format("https://127.0.0.1:{}", port); }

  // The path under which a download is listed: behind the redirect when asked for.
  std::string download_path(std::string_view path) const {
    return (options.redirect_downloads ? std::string(kMovedPrefix) : std::string()) +
           std::string(path);
  }

  Reply built_in(const RecordedRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    if (r.path == "/front-api/check_libs_v2") {
      json lib = {{"name", "ffmpeg"},
                  {"version", options.libs_version},
                  {"downloadUrl", base_url() + download_path(kArchivePath)}};
      return Reply::json(
          200, envelope(20000, "success", {{"platform", "linux"}, {"libs", json::array({lib})}}));
    }
    if (r.path.starts_with(std::string(kMovedPrefix) + "/")) {
      // As many servers answer a redirect: with a short page that names the new address.
      std::string target = r.target.substr(kMovedPrefix.size());
      return Reply{302,
                   {{"Location", target}, {"Content-Type", "text/html"}},
                   fmt::format("<html><body><a href=\"{}\">Moved</a></body></html>", target),
                   std::nullopt};
    }
    if (r.path == kArchivePath) {
      return Reply{200, {{"Content-Type", "application/zip"}}, archive, std::nullopt};
    }
    if (r.path == "/downloads/short") {
      Reply reply{200, {{"Content-Type", "application/zip"}}, std::string(400, 's'), std::nullopt};
      reply.declared_length = 1000;
      return reply;
    }
    if (r.path == "/downloads/stalled") {
      return Reply{200, {{"Content-Type", "application/zip"}}, std::string(1000, 'w'), 100};
    }
    if (r.path == "/downloads/to-http") {
      return Reply{302,
                   {{"Location", fmt::format("http://127.0.0.1:{}{}", port, kArchivePath)}},
                   "",
                   std::nullopt};
    }
    if (r.path == kManifestPath) {
      std::string choice = query_value(r.target, "package");
      return Reply::json(200, update_manifest(choice.empty() ? "valid" : choice));
    }
    if (r.path == kPackagePath && !package.empty()) {
      return Reply{200, {{"Content-Type", "application/octet-stream"}}, package, std::nullopt};
    }
    if (r.path == kTamperedPackagePath && !package.empty()) {
      return Reply{
          200, {{"Content-Type", "application/octet-stream"}}, tampered_package(), std::nullopt};
    }
    if (r.path == "/private/report_feature_usage" || r.path == "/private/report_task_failure") {
      if (!body.is_object() || !body.contains("items") || !body["items"].is_array()) {
        return Reply::json(200, envelope(40000, "items are required"));
      }
      return Reply::json(200, envelope(20000, "ok", {{"accepted", body["items"].size()}}));
    }
    if (r.path == "/private/support/summary") {
      return Reply::json(200, tickets.summary());
    }
    if (r.path == "/private/support/create-ticket") {
      return Reply::json(200, tickets.create(body.is_object() ? body : json::object()));
    }
    if (r.path == "/private/support/tickets") {
      return Reply::json(200, tickets.list());
    }
    if (r.path == "/private/support/detail") {
      return Reply::json(200, tickets.detail(query_value(r.target, "ticketId")));
    }
    if (r.path == "/private/support/append-message") {
      return Reply::json(200, tickets.append(body.is_object() ? body : json::object()));
    }
    if (r.path == "/private/support/update-status") {
      return Reply::json(200, tickets.update_status(body.is_object() ? body : json::object()));
    }
    return Reply::json(404, envelope(40400, "not found"));
  }

  Reply answer(RecordedRequest request) {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    auto queued = scripted.find(request.path);
    if (queued != scripted.end() && !queued->second.empty()) {
      Reply reply = std::move(queued->second.front());
      queued->second.pop_front();
      return reply;
    }
    return built_in(request);
  }

  asio::awaitable<void> session(tcp::socket socket) {
    if (stopping) {
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    struct Served {
      std::set<tcp::socket*>& open;
      tcp::socket* socket;
      ~Served() { open.erase(socket); }
    } served{open_sockets, &stream.next_layer()};
    open_sockets.insert(served.socket);
    try {
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      boost::beast::flat_buffer buffer;
      for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        auto message = parser.release();
        RecordedRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.path = request.target.substr(0, request.target.find('?'));
        for (const auto& field : message) {
          request.headers.emplace_back(std::string(field.name_string()),
                                       std::string(field.value()));
        }
        request.body = message.body();
        Reply reply = answer(std::move(request));
        co_await asio::async_write(stream, asio::buffer(response_bytes(reply)),
                                   asio::use_awaitable);
        if (reply.stall_after) {
          // Hold the connection until the client closes it.
          char sink[256];
          for (;;) {
            co_await stream.async_read_some(asio::buffer(sink), asio::use_awaitable);
          }
        }
        if (reply.declared_length || !message.keep_alive()) {
          break;
        }
      }
    } catch (const std::exception&) {
      // The client went away or sent something that is not HTTP.
    }
  }

  // Stops listening and closes every served connection; runs on the serving thread. A
  // connection accepted meanwhile is closed as it arrives.
  void close_all() {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (tcp::socket* socket : open_sockets) {
      socket->close(ignored);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      if (stopping) {
        co_return;
      }
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

ServiceStandin::ServiceStandin(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  TlsIdentity identity = make_tls_identity();
  impl_->tls.use_certificate_chain(asio::buffer(identity.cert_pem));
  impl_->tls.use_private_key(asio::buffer(identity.key_pem), asio::ssl::context::pem);
  impl_->ca_file = impl_->options.dir / "ca.pem";
  std::filesystem::create_directories(impl_->options.dir);
  std::ofstream(impl_->ca_file, std::ios::trunc) << identity.ca_pem;
  impl_->archive = build_program_archive(impl_->options.programs_dir);
  if (!impl_->options.update_package.empty()) {
    std::ifstream in(impl_->options.update_package, std::ios::binary);
    impl_->package.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (impl_->package.empty()) {
      throw std::runtime_error("cannot read the update package " +
                               impl_->options.update_package.string());
    }
  }

  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

ServiceStandin::~ServiceStandin() {
  stop();
}

void ServiceStandin::stop() {
  if (!impl_->thread.joinable()) {
    return;
  }
  // With every socket closed, the sessions end and the serving thread runs out of work.
  asio::post(impl_->io, [impl = impl_.get()] { impl->close_all(); });
  impl_->thread.join();
}

unsigned short ServiceStandin::port() const {
  return impl_->port;
}

std::string ServiceStandin::base_url() const {
  return impl_->base_url();
}

std::filesystem::path ServiceStandin::ca_file() const {
  return impl_->ca_file;
}

std::string ServiceStandin::program_archive_url() const {
  return impl_->base_url() + impl_->download_path(kArchivePath);
}

std::string ServiceStandin::update_public_key() const {
  return encode_base64(tools::minisign_public_key_file(impl_->update_keys));
}

std::string ServiceStandin::update_endpoint() const {
  return impl_->base_url() + std::string(kManifestPath) + "?app=zephyrcast";
}

void ServiceStandin::push_reply(const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripted[path].push_back(std::move(reply));
}

std::vector<RecordedRequest> ServiceStandin::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<RecordedRequest> ServiceStandin::requests_for(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.path == path) {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace zc::standin
