#include "service/request_util.h"

#include <netinet/in.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dispatcher.h"
#include "local/machine_identity.h"
#include "platform/app_dirs.h"
#include "platform/machine_id.h"
#include "service/http_trust.h"
#include "service_standin.h"
#include "support/call_helpers.h"
#include "support/fake_app_handle.h"
#include "support/oversized_reply.h"
#include "support/run_on_runtime.h"
#include "support/scoped_env.h"
#include "support/script_server.h"
#include "support/standin_env.h"
#include "support/temp_dir.h"
#include "support/test_log.h"
#include "support/zip_builder.h"

namespace zc {
namespace {

using standin::Reply;

// The stand-in, with APP_NAME unset.
struct Service {
  test::StandinEnvironment environment;
  // Declared after environment because it refers to an object inside it; members are initialised
  // in the order of declaration.
  standin::ServiceStandin& standin = environment.service();
  test::ScopedEnv env;
  Service() { env.set("APP_NAME", std::nullopt); }
};

Result<json> send(std::string method, std::string path, json body = json::object()) {
  return test::run_on_runtime(send_api_request(std::move(method), std::move(path), body));
}

// The identification headers among those received, in their order.
standin::Headers identification(const standin::RecordedRequest& request) {
  // The match on "x-" is case-sensitive and the order is kept, so comparing the result also checks
  // the spelling and the sequence of the headers.
  standin::Headers out;
  for (const auto& [name, value] : request.headers) {
    if (name.starts_with("x-")) {
      out.emplace_back(name, value);
    }
  }
  return out;
}

std::string header(const standin::RecordedRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) {
      return value;
    }
  }
  return "<none>";
}

// The zeroed port asks the system to pick a free one, and getsockname reads back which it was. The
// socket never listens and is closed before returning, so a connection to that port finds no
// listener.
unsigned short closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

TEST(request_util, sends_the_identification_headers_in_order) {
  Service service;
  ASSERT_TRUE(machine_id().ok()) << machine_id().error();
  const std::string id = *machine_id();
  // The version is still unset here, so the first request must carry "unknown". Of the two calls
  // to set_app_version below, the first one counts: "1.7.2" is kept and "9.9.9" is ignored.
  EXPECT_EQ(client_version(), "unknown");
  auto before = send("POST", "/private/report_task_failure", {{"b", 1}, {"a", "x"}});
  ASSERT_TRUE(before.ok()) << before.error();
  set_app_version("1.7.2");
  set_app_version("9.9.9");
  EXPECT_EQ(client_version(), "1.7.2");
  // A GET drops the body it is given, so the service must see neither content nor a content type.
  auto after = send("GET", "/private/support/summary", {{"ignored", true}});
  ASSERT_TRUE(after.ok()) << after.error();

  auto requests = service.standin.requests();
  ASSERT_EQ(requests.size(), 2u);
  standin::Headers expected = {{"x-client-protocol", "2"},
                               {"x-platform", "linux"},
                               {"x-machine-id", id},
                               {"x-app-id", "ZephyrCast"},
                               {"x-client-version", "unknown"}};
  EXPECT_EQ(identification(requests[0]), expected);
  EXPECT_EQ(requests[0].method, "POST");
  // The JSON object sorts its keys, so "a" comes first although "b" was given first.
  EXPECT_EQ(requests[0].body, R"({"a":"x","b":1})");
  EXPECT_EQ(header(requests[0], "content-type"), "application/json");
  expected.back().second = "1.7.2";
  EXPECT_EQ(identification(requests[1]), expected);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(header(requests[1], "content-type"), "<none>");
}

TEST(request_util, checks_the_application_name_before_sending) {
  Service service;
  // Unset falls back to the default name, while an empty value is sent as it is. Surrounding white
  // space is trimmed, including the em space written as e2 80 83, but the space inside "Zephyr
  // Cast" stays. Tabs and UTF-8 text are allowed inside the value; line feed, carriage return and
  // DEL are refused.
  struct Case {
    std::optional<std::string> app_name;
    std::optional<std::string> sent;  // nothing: refused
  } cases[] = {
      {std::nullopt, "ZephyrCast"},
      {"  Zephyr Cast\xe2\x80\x83 ", "Zephyr Cast"},
      {"tab\tinside", "tab\tinside"},
      {"Z\xc3\xa9phyr", "Z\xc3\xa9phyr"},
      {"", ""},
      {"line\nfeed", std::nullopt},
      {"carriage\rreturn", std::nullopt},
      {"del\x7f", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_name.value_or("<unset>"));
    test::ScopedEnv env;
    env.set("APP_NAME", c.app_name);
    std::size_t sent_before = service.standin.requests().size();
    auto reply = send("POST", "/private/support/tickets");
    auto requests = service.standin.requests();
    if (c.sent) {
      ASSERT_TRUE(reply.ok()) << reply.error();
      ASSERT_EQ(requests.size(), sent_before + 1);
      EXPECT_EQ(header(requests.back(), "x-app-id"), *c.sent);
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error(), "Invalid client API header");
      EXPECT_EQ(requests.size(), sent_before);
    }
  }
}

TEST(request_util, answers_json_whatever_the_status_and_refuses_everything_else) {
  test::test_log_file();
  Service service;
  const std::string path = "/scripted";
  const std::string long_text(400, 'h');
  // A reader that recursed without a limit could exhaust the stack on 100,000 levels. The next
  // text has exactly 512 levels and must be accepted, so the bound is inclusive.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string at_bound = std::string(512, '[') + std::string(512, ']');
  // JSON is returned to the caller under any status, and an error status only adds a warning. The
  // logged code is -1 unless the reply has a whole number there: 1.5, "20000" and an empty array
  // all give -1. Byte e9 under ISO-8859-1 must become c3 a9 in UTF-8, whereas the mark ff fe
  // overrides the declared charset and makes the next four bytes UTF-16 for "{}".
  struct Case {
    std::string name;
    Reply reply;
    std::optional<json> value;  // nothing: "Failed to parse client API response"
    std::string level;          // of the line logged, empty: none
    std::string log;            // a text of that line
  } cases[] = {
      {"2xx with JSON", Reply::json(200, {{"code", 20000}}), json{{"code", 20000}}, "", ""},
      {"an error status with JSON", Reply::json(500, {{"code", 50000}, {"message", "down"}}),
       json{{"code", 50000}, {"message", "down"}}, "WARN",
       "Client API request rejected for /scripted: status=500 Internal Server Error, code=50000"},
      {"a fractional code", Reply::json(400, {{"code", 1.5}}), json{{"code", 1.5}}, "WARN",
       "status=400 Bad Request, code=-1"},
      {"a text code", Reply::json(418, {{"code", "20000"}}), json{{"code", "20000"}}, "WARN",
       "status=418 I'm a teapot, code=-1"},
      {"a status without a phrase", Reply::json(599, json::array()), json::array(), "WARN",
       "status=599 <unknown status code>, code=-1"},
      {"an HTML page", Reply{404, {{"Content-Type", "text/html"}}, "<html>gone</html>", {}},
       std::nullopt, "ERROR",
       "Client API response was not JSON for /scripted: status=404 Not Found, "
       "body=<html>gone</html>, error=parse error at line 1, column 1"},
      {"an empty body", Reply{200, {}, "", {}}, std::nullopt, "ERROR",
       "status=200 OK, body=, error="},
      {"a long body is cut in the log", Reply{200, {}, long_text, {}}, std::nullopt, "ERROR",
       "body=" + std::string(300, 'h') + ", error="},
      {"a reply nested deeper than the reader goes", Reply{200, {}, deep, {}}, std::nullopt,
       "ERROR", "body=" + std::string(300, '[') + ", error=nesting deeper than 512 levels"},
      {"a reply nested as deep as the reader goes", Reply{200, {}, at_bound, {}},
       json::parse(at_bound), "", ""},
      {"the charset of the content type",
       Reply{
           200, {{"Content-Type", "application/json; charset=ISO-8859-1"}}, "{\"m\":\"\xe9\"}", {}},
       json{{"m", "\xc3\xa9"}}, "", ""},
      {"a byte-order mark decides",
       Reply{200,
             {{"Content-Type", "application/json; charset=ISO-8859-1"}},
             std::string("\xff\xfe{\0}\0", 6),
             {}},
       json::object(), "", ""},
      {"a redirect is not followed",
       Reply{302,
             {{"Location", "/private/support/summary"}, {"Content-Type", "application/json"}},
             R"({"code":30200})",
             {}},
       json{{"code", 30200}}, "WARN", "status=302 Found, code=30200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.standin.push_reply(path, c.reply);
    std::size_t sent_before = service.standin.requests().size();
    auto reply = send("POST", path);
    if (c.value) {
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_EQ(*reply, *c.value);
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error(), "Failed to parse client API response");
    }
    // Exactly one request per call shows that the redirect is not followed and that error replies
    // are not retried.
    EXPECT_EQ(service.standin.requests().size(), sent_before + 1);
    if (!c.level.empty()) {
      // The level is matched together with the source file name that follows it, so the same word
      // inside a logged body cannot satisfy the check.
      std::string line = test::log_line_with(test::read_test_log(), c.log);
      EXPECT_NE(line.find(" " + c.level + " [request_util.cpp:"), std::string::npos) << c.log;
    }
  }
}

TEST(request_util, transport_failures_fail_the_call) {
  test::test_log_file();
  Service service;
  test::ScriptServer silent([](const test::RecordedRequest&) { return test::ScriptedReply{}; });
  // The cases that fail before a head fail the same way whichever limit ends them.
  const HttpClient quick({std::chrono::milliseconds(500), std::chrono::milliseconds(1500)});
  // A stalled body is one only once the handshake and the head have come, which takes seconds
  // on a loaded machine; the limit then ends the stall.
  const HttpClient patient({std::chrono::seconds(10), std::chrono::seconds(10)});
  // The point of failure decides the error: without a reply head the call itself failed, while a
  // body that stops after the head counts as a reply that could not be parsed. The client is held
  // by reference, so both clients must outlive the cases.
  struct Case {
    std::string name;
    std::string base;
    bool trusted;
    std::optional<Reply> reply;
    std::string error;
    const HttpClient& client;
  } cases[] = {
      {"no listener", fmt::format("https://127.0.0.1:{}", closed_port()), true, std::nullopt,
       "Failed to call client API", quick},
      {"no reply head in time", fmt::format("https://127.0.0.1:{}", silent.port()), true,
       std::nullopt, "Failed to call client API", quick},
      {"an untrusted certificate", service.standin.base_url(), false, std::nullopt,
       "Failed to call client API", quick},
      {"a body that stalls after the head", service.standin.base_url(), true,
       Reply{200, {{"Content-Type", "application/json"}}, R"({"code":20000,"data":1})", 5},
       "Failed to parse client API response", patient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    env.set("SERVER_URL", c.base);
    if (!c.trusted) {
      env.set(kExtraCaFileVariable, std::nullopt);
    }
    if (c.reply) {
      service.standin.push_reply("/slow", *c.reply);
    }
    auto reply = test::run_on_runtime(send_api_request(c.client, "POST", "/slow", json::object()));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), c.error);
  }
  std::string log = test::read_test_log();
  std::string line = test::log_line_with(log, "Client API request failed for /slow: ");
  EXPECT_NE(line.find(" ERROR "), std::string::npos) << line;
}

// A reply far larger than any the service sends is refused without being held whole.
TEST(request_util, a_reply_past_the_bound_is_refused_with_bounded_memory) {
  test::test_log_file();
  test::call_with_oversized_replies([] {
    // The caller gets the same error as for a reply that is not JSON. A failed ASSERT leaves only
    // this lambda, not the whole test.
    auto reply = send("GET", "/big");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Failed to parse client API response");
  });
}

TEST(request_util, call_api_wraps_failures_as_messages) {
  Service service;
  test::ScopedEnv env;
  // A name with a line feed is refused before sending, which gives a failure that does not depend
  // on the network.
  env.set("APP_NAME", "bad\nname");
  ApiResult result = test::run_on_runtime(call_api("POST", "/private/support/tickets", {}));
  ASSERT_TRUE(std::holds_alternative<ApiError>(result));
  EXPECT_EQ(std::get<ApiError>(result).kind, ApiError::Kind::message);
  EXPECT_EQ(api_error_to_string(std::get<ApiError>(result)), "Invalid client API header");
  // not_found has a fixed text and needs no message, whereas io shows its message alone.
  EXPECT_EQ(api_error_to_string(ApiError{ApiError::Kind::not_found, ""}), "NotFound");
  EXPECT_EQ(api_error_to_string(ApiError{ApiError::Kind::io, "disk gone"}), "disk gone");
}

TEST(request_util, trims_only_trailing_slashes_from_the_base_address) {
  Service service;
  test::FakeAppHandle app;
  // All slashes at the end go, but the path "/api" stays. A variable that is set but empty, or
  // holds only blanks, is used unchanged and does not fall back to the default.
  struct Case {
    std::optional<std::string> server_url;
    std::string base;
  } cases[] = {
      {std::nullopt, std::string(kDefaultServerUrl)},
      {"https://example.test///", "https://example.test"},
      {"https://example.test/api/", "https://example.test/api"},
      {"", ""},
      {"  ", "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_url.value_or("<unset>"));
    test::ScopedEnv env;
    env.set("SERVER_URL", c.server_url);
    EXPECT_EQ(api_base_url(), c.base);
    auto answer = test::call_command(command_table(), app, "get_server_url", json::object());
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value, c.base);
  }
  EXPECT_TRUE(std::string(kDefaultServerUrl).starts_with("https://"));

  test::ScopedEnv env;
  // The extra slashes must not show up in the request target, which would otherwise begin with
  // several of them.
  env.set("SERVER_URL", service.standin.base_url() + "///");
  ASSERT_TRUE(send("POST", "/private/report_task_failure").ok());
  EXPECT_EQ(service.standin.requests().back().target, "/private/report_task_failure");
}

// Computes the expected id independently: HMAC-SHA256 over the raw id with the application
// identifier as the key. Only the first 16 of the 32 bytes are used, and hyphens before bytes 4,
// 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
std::string expected_machine_id(const std::string& raw) {
  unsigned char mac[32];
  unsigned int size = sizeof mac;
  HMAC(EVP_sha256(), platform::kAppIdentifier.data(),
       static_cast<int>(platform::kAppIdentifier.size()),
       reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), mac, &size);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    hex += fmt::format("{}{:02x}", i == 4 || i == 6 || i == 8 || i == 10 ? "-" : "", mac[i]);
  }
  return hex;
}

TEST(machine_id, is_a_keyed_hash_of_the_system_id_in_guid_form) {
  test::TempDir tmp;
  const std::string raw = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: no file
    std::optional<std::string> id;       // nothing: an error
    std::string error;                   // a text of the error
  } cases[] = {
      {"the id with its line end", raw + "\n", expected_machine_id(raw), ""},
      {"no file", std::nullopt, std::nullopt, "No such file or directory"},
      {"an empty file", "", std::nullopt, "holds no machine id"},
      {"not an id", "uninitialized\n", std::nullopt, "holds no machine id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own file name, so the case without a file cannot find one left by another.
    auto file = tmp.path() / c.name;
    if (c.content) {
      test::write_file(file.string(), *c.content);
    }
    auto id = platform::read_machine_id(file);
    if (c.id) {
      ASSERT_TRUE(id.ok()) << id.error();
      EXPECT_EQ(*id, *c.id);
      // The raw id must not show through: its first eight digits may not appear anywhere in the
      // result.
      EXPECT_EQ(id->find(raw.substr(0, 8)), std::string::npos);
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_NE(id.error().find(c.error), std::string::npos) << id.error();
    }
  }
  auto system = platform::read_machine_id();
  ASSERT_TRUE(machine_id().ok());
  ASSERT_TRUE(system.ok());
  EXPECT_EQ(*machine_id(), *system);
  EXPECT_TRUE(
      std::regex_match(*machine_id(), std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")));
}

}  // namespace
}  // namespace zc
