#include "service/libs_check.h"

#include <strings.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_text.h"
#include "dispatcher.h"
#include "local/machine_identity.h"
#include "service/request_util.h"
#include "support/call_helpers.h"
#include "support/fake_app_handle.h"
#include "support/oversized_reply.h"
#include "support/run_on_runtime.h"
#include "support/scoped_env.h"
#include "support/script_server.h"
#include "support/standin_env.h"
#include "support/test_log.h"

namespace zc {
namespace {

// Takes the route a caller takes, by command name, so a failure comes back as `ok` false with its
// text as `value`. The result is dereferenced unchecked: the command must be in the table.
test::Answer check(AppHandle& app) {
  return *test::call_command(command_table(), app, "check_libs_update", json::object());
}

// `base` with the keys of `patch` set.
json with(json base, const json& patch) {
  // `base` is a copy, so shared values such as `kLib` stay unchanged. Only top-level keys are
  // replaced: a patch holding "data" would swap the whole object, not merge into it.
  base.update(patch);
  return base;
}

// Holds just the three fields an entry's answer carries; the tests derive broken or extended
// entries from copies of it.
const json kLib = {{"name", "ffmpeg"}, {"version", "7.1"}, {"downloadUrl", "https://x/f.zip"}};

// Compares dumped text because the order of keys matters: "platform" comes before "libs", which
// sorted keys would reverse. The unread keys "message", "extra", "more" and "size" must vanish,
// while two entries that become equal must both stay.
TEST(libs_check, answers_only_the_named_keys_in_their_order) {
  json reply = {{"code", 20000},
                {"message", "success"},
                {"extra", true},
                {"data",
                 {{"platform", "windows"},
                  {"more", 1},
                  {"libs", json::array({with(kLib, {{"size", 5}}), kLib})}}}};
  auto response = read_check_libs_response(reply);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(check_libs_response_json(*response).dump(),
            R"({"code":20000,"data":{"platform":"windows","libs":[)"
            R"({"name":"ffmpeg","version":"7.1","downloadUrl":"https://x/f.zip"},)"
            R"({"name":"ffmpeg","version":"7.1","downloadUrl":"https://x/f.zip"}]}})");
}

TEST(libs_check, replies_and_their_outcomes) {
  // Wraps one entry in an otherwise acceptable reply, so a rejection can only come from the entry
  // or from the key that a case patches.
  auto with_lib = [](json lib) {
    return json{{"code", 20000}, {"data", {{"platform", "linux"}, {"libs", json::array({lib})}}}};
  };
  json no_url = kLib;
  no_url.erase("downloadUrl");
  json numeric_version = kLib;
  numeric_version["version"] = 5;
  // Each row pairs one raw reply with the exact answer. Rows with repeated keys are written as
  // text, since a json object can't hold a key twice. Quoted input is cut in errors: a text of
  // 100000 letters shows 64 of them, and the parser's last-read token shows its opening quote plus
  // 63. Column 100010 is the 9 characters of `{"code":"`, then 100000 letters, then the end of
  // input.
  struct Case {
    std::string name;
    standin::Reply reply;
    json answer;  // a text for a rejection
    bool ok;
  } cases[] = {
      {"an empty list",
       standin::Reply::json(
           200, {{"code", 20000}, {"data", {{"platform", "windows"}, {"libs", json::array()}}}}),
       {{"code", 20000}, {"data", {{"platform", "windows"}, {"libs", json::array()}}}},
       true},
      {"another code", standin::Reply::json(200, with(with_lib(kLib), {{"code", 40001}})),
       "Invalid response code: 40001", false},
      {"a negative code", standin::Reply::json(200, with(with_lib(kLib), {{"code", -7}})),
       "Invalid response code: -7", false},
      {"an error code without data",
       standin::Reply::json(200, {{"code", 40001}, {"message", "bad"}}),
       "Failed to parse response: missing field `data`", false},
      {"an entry without its address", standin::Reply::json(200, with_lib(no_url)),
       "Failed to parse response: missing field `downloadUrl`", false},
      {"a number as version", standin::Reply::json(200, with_lib(numeric_version)),
       "Failed to parse response: invalid type: integer `5`, expected a string", false},
      {"a code with a fraction", standin::Reply::json(200, with(with_lib(kLib), {{"code", 1.5}})),
       "Failed to parse response: invalid type: floating point `1.5`, expected i32", false},
      {"a code beyond 32 bits",
       standin::Reply::json(200, with(with_lib(kLib), {{"code", 3000000000LL}})),
       "Failed to parse response: invalid value: integer `3000000000`, expected i32", false},
      {"a text as reply", standin::Reply::json(200, "x"),
       "Failed to parse response: invalid type: string \"x\", expected struct CheckLibsResponse",
       false},
      {"a refused status", standin::Reply::json(503, with_lib(kLib)),
       "Server returned error: 503 Service Unavailable", false},
      {"repeated keys that are not read",
       standin::Reply{200,
                      {},
                      R"({"code":20000,"message":"a","message":"b","extra":{"code":1,"code":2},)"
                      R"("data":{"platform":"windows","more":1,"more":2,"libs":[)"
                      R"({"name":"ffmpeg","version":"7.1","downloadUrl":"https://x/f.zip",)"
                      R"("size":1,"size":2}]}})",
                      std::nullopt},
       {{"code", 20000}, {"data", {{"platform", "windows"}, {"libs", json::array({kLib})}}}},
       true},
      {"a repeated code",
       standin::Reply{200,
                      {},
                      R"({"code":20000,"code":20000,"data":{"platform":"w","libs":[]}})",
                      std::nullopt},
       "Failed to parse response: duplicate field `code`", false},
      {"a repeated field of an entry",
       standin::Reply{200,
                      {},
                      R"({"code":20000,"data":{"platform":"w","libs":[{"name":"ffmpeg",)"
                      R"("version":"7.1","version":"7.2","downloadUrl":"https://x/f.zip"}]}})",
                      std::nullopt},
       "Failed to parse response: duplicate field `version`", false},
      {"a long text as code",
       standin::Reply::json(200, with(with_lib(kLib), {{"code", std::string(100000, 'y')}})),
       "Failed to parse response: invalid type: string \"" + std::string(64, 'y') +
           "\"..., expected i32",
       false},
      {"a long text that never ends",
       standin::Reply{200, {}, "{\"code\":\"" + std::string(100000, 'y'), std::nullopt},
       "Failed to parse response: parse error at line 1, column 100010: syntax error while "
       "parsing value - invalid string: missing closing quote; last read: '\"" +
           std::string(63, 'y') + "...'",
       false},
      {"not JSON", standin::Reply{200, {}, "<html>", std::nullopt},
       "Failed to parse response: parse error at line 1, column 1: syntax error while parsing "
       "value - invalid literal; last read: '<'",
       false},
  };
  // The rows also fix the order of the checks: the status comes before the body, so 503 wins over
  // a valid list, and the fields come before the code, so 40001 without data reports the missing
  // field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StandinEnvironment standin;
    standin.service().push_reply("/front-api/check_libs_v2", c.reply);
    test::FakeAppHandle app;
    auto answer = check(app);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.answer);
  }
}

// A list far larger than any the service sends is refused without being held whole.
TEST(libs_check, a_reply_past_the_bound_is_refused_with_bounded_memory) {
  // The bound is 16 MiB, 16 * 1024 * 1024 = 16777216 bytes. The error must name it, which tells
  // this refusal apart from a syntax error in a body cut short.
  test::call_with_oversized_replies([] {
    test::FakeAppHandle app;
    auto answer = check(app);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Failed to parse response: the body exceeds 16777216 bytes");
  });
}

// The identifying headers stay with the service's origin: scheme, host and port.
TEST(libs_check, a_redirect_to_another_origin_on_the_same_host_carries_no_identification) {
  // Serves here only as the target with another scheme; the first request of each case goes to a
  // server made in the loop.
  test::StandinEnvironment standin;
  test::ScriptServer elsewhere(
      [&](const test::RecordedRequest&) { return test::whole_reply(200, "{}"); });
  // An empty `received` means the redirect stays on the first server, so the loop reads the second
  // request there. `target` gets the server as an argument because its address is known only once
  // it runs.
  struct Case {
    std::string name;
    std::function<std::string(const test::ScriptServer& service)> target;
    std::function<std::vector<std::string>()> received;  // X-Client-Id of the redirected request
  } cases[] = {
      {"the same origin", [](const test::ScriptServer& s) { return s.url("/moved"); }, nullptr},
      {"another port", [&](const test::ScriptServer&) { return elsewhere.url("/moved"); },
       [&] {
         std::vector<std::string> ids;
         for (const auto& r : elsewhere.requests()) {
           ids.push_back(r.header("X-Client-Id"));
         }
         return ids;
       }},
      {"another scheme",
       [&](const test::ScriptServer&) { return standin.service().base_url() + "/moved"; },
       [&] {
         std::vector<std::string> ids;
         for (const auto& r : standin.service().requests_for("/moved")) {
           std::string id;
           for (const auto& [key, value] : r.headers) {
             // Header names are case-insensitive, so an exact comparison could miss a header that
             // was sent and let the test pass wrongly.
             if (strcasecmp(key.c_str(), "X-Client-Id") == 0) {
               id = value;
             }
           }
           // Added even when empty, so the list has one element for each redirected request and
           // its length shows whether the redirect was followed.
           ids.push_back(id);
         }
         return ids;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler needs the server's own address, so it captures the optional by reference and
    // reads it only when a request arrives, after `emplace` has returned.
    std::optional<test::ScriptServer> service;
    service.emplace([&](const test::RecordedRequest& request) {
      if (request.target.starts_with("/moved")) {
        return test::whole_reply(200, "{}");
      }
      return test::whole_reply(302, "", {{"Location", c.target(*service)}});
    });
    test::ScopedEnv env;
    env.set("SERVER_URL", service->url(""));
    test::FakeAppHandle app;
    // The answer is ignored: the redirected request gets "{}", which is no valid list. Only the
    // recorded headers matter.
    check(app);
    auto sent = service->requests();
    ASSERT_FALSE(sent.empty());
    // Shows that the header was sent to begin with; without this, its absence after the redirect
    // would prove nothing.
    EXPECT_EQ(sent[0].header("X-Client-Id"), machine_id().value());
    std::vector<std::string> ids;
    if (c.received) {
      ids = c.received();
    } else {
      // The original request and the followed one both land here; the count must hold before index
      // 1 is read.
      ASSERT_EQ(sent.size(), 2u);
      ids.push_back(sent[1].header("X-Client-Id"));
    }
    std::string expected = c.received ? "" : machine_id().value();
    // Comparing whole lists also fails when the target was never reached or was asked twice.
    EXPECT_EQ(ids, std::vector<std::string>{expected});
  }
}

// The 10 s limit covers the whole request, the body included.
TEST(libs_check, a_body_that_does_not_arrive_in_time_fails_to_parse) {
  test::StandinEnvironment standin;
  standin::Reply stalled = standin::Reply::json(200, {{"code", 20000}, {"data", nullptr}});
  stalled.stall_after = 5;
  standin.service().push_reply("/front-api/check_libs_v2", stalled);
  test::FakeAppHandle app;
  // Calls the function itself, not the command, so the error is a plain string.
  auto answer = test::run_on_runtime(check_libs_update(app));
  ASSERT_FALSE(answer.ok());
  // Only the start is compared. It is the prefix of a body that can't be read, not the "Failed to
  // fetch update info" of a request that fails earlier.
  EXPECT_TRUE(answer.error().starts_with("Failed to parse response: ")) << answer.error();
}

TEST(libs_check, the_request_carries_its_own_headers) {
  test::test_log_file();
  // An empty `app_name` means the variable is unset, which is how the default name is reached.
  struct Case {
    std::string name;
    std::optional<std::string> app_name;
    std::string server_suffix;  // appended to the stand-in's address in SERVER_URL
    std::string sent_app_id;
  } cases[] = {
      {"defaults", std::nullopt, "", "ZephyrCast"},
      {"a named application and trailing slashes", "My App", "//", "My App"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StandinEnvironment standin;
    setenv("SERVER_URL", (standin.service().base_url() + c.server_suffix).c_str(), 1);
    if (c.app_name) {
      setenv("APP_NAME", c.app_name->c_str(), 1);
    } else {
      // A value inherited from the surrounding environment would otherwise hide the default.
      unsetenv("APP_NAME");
    }
    test::FakeAppHandle app;
    // Has both a pre-release and a build part, so the header check shows the version is sent
    // unaltered, "+" included.
    app.set_version("2.0.0-beta.1+7");
    // Taken before the check, in milliseconds since the epoch, as a lower bound for the request's
    // `time` parameter.
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    auto answer = check(app);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["data"]["libs"][0]["downloadUrl"],
              standin.service().program_archive_url());

    auto sent = standin.service().requests_for("/front-api/check_libs_v2");
    ASSERT_EQ(sent.size(), 1u);
    const std::string prefix = "/front-api/check_libs_v2?beta=0&time=";
    ASSERT_TRUE(sent[0].target.starts_with(prefix)) << sent[0].target;
    EXPECT_GE(std::stoll(sent[0].target.substr(prefix.size())), before);
    std::vector<std::pair<std::string, std::string>> identification;
    for (const auto& [name, value] : sent[0].headers) {
      // Gathers every header starting with "X-" in either case, not just the expected ones, so an
      // additional one would fail the comparison too. Names and order must match as well.
      if (name == "User-Agent" || name.starts_with("X-") || name.starts_with("x-")) {
        identification.emplace_back(name, value);
      }
    }
    EXPECT_EQ(identification, (std::vector<std::pair<std::string, std::string>>{
                                  {"User-Agent", "linux"},
                                  {"X-App-Id", c.sent_app_id},
                                  {"X-Client-Id", machine_id().value()},
                                  {"X-Current-Version", "2.0.0-beta.1+7"}}));
    // The logged address is the normalized base plus the very target received, so the log must
    // show the same `time` value as the request.
    EXPECT_NE(test::read_test_log().find(
                  fmt::format("Checking libraries update from: {}{} (platform: linux)",
                              standin.service().base_url(), sent[0].target)),
              std::string::npos);
  }
  // The last case leaves the variable set, and later tests in this process would see it.
  unsetenv("APP_NAME");
}

// The identifying headers go only to the service's own host; a redirect elsewhere gets the
// request without them.
TEST(libs_check, a_redirect_to_another_host_carries_no_identification) {
  const std::vector<std::string> identifying = {"X-App-Id", "X-Client-Id", "X-Current-Version"};
  struct Case {
    std::string name;
    std::string host;  // of the redirect's target; the service is 127.0.0.1
    bool identified;
  } cases[] = {
      {"the same host", "127.0.0.1", true},
      {"another host", "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StandinEnvironment standin;
    std::string target = fmt::format("https://{}:{}/front-api/check_libs_v2?moved=1", c.host,
                                     standin.service().port());
    standin.service().push_reply("/front-api/check_libs_v2",
                                 standin::Reply{302, {{"Location", target}}, "", std::nullopt});
    test::FakeAppHandle app;
    auto answer = check(app);
    ASSERT_TRUE(answer.ok) << answer.value;

    auto sent = standin.service().requests_for("/front-api/check_libs_v2");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].target, "/front-api/check_libs_v2?moved=1");
    // Returns an optional to tell an absent header from an empty one. Names are compared exactly;
    // the check on the first request would fail if the spelling differed, so an absence in the
    // second is meaningful.
    auto header = [](const standin::RecordedRequest& request, const std::string& name) {
      for (const auto& [key, value] : request.headers) {
        if (key == name) {
          return std::optional<std::string>(value);
        }
      }
      return std::optional<std::string>();
    };
    for (const auto& name : identifying) {
      EXPECT_TRUE(header(sent[0], name)) << name;
      EXPECT_EQ(header(sent[1], name).has_value(), c.identified) << name;
    }
    EXPECT_EQ(header(sent[1], "X-Client-Id"),
              c.identified ? std::optional<std::string>(machine_id().value()) : std::nullopt);
    // The followed request must name the redirect's host, not keep the one of the first request.
    EXPECT_EQ(header(sent[1], "Host"), fmt::format("{}:{}", c.host, standin.service().port()));
  }
}

// A service that redirects the list to itself in a loop fails the check after ten redirects
// followed, with a clear error, long before the request's own time limit.
TEST(libs_check, a_redirect_loop_ends_after_ten_redirects) {
  test::StandinEnvironment standin;
  std::string target = standin.service().base_url() + "/front-api/check_libs_v2";
  // One more than are followed: past the limit the built-in list would answer.
  for (int i = 0; i < 12; ++i) {
    standin.service().push_reply("/front-api/check_libs_v2",
                                 standin::Reply{302, {{"Location", target}}, "", std::nullopt});
  }
  test::FakeAppHandle app;
  auto answer = check(app);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Failed to fetch update info: too many redirects");
  // The first request plus ten followed redirects make 11; the eleventh redirect is received but
  // not followed, which leaves one queued reply unused.
  EXPECT_EQ(standin.service().requests_for("/front-api/check_libs_v2").size(), 11u);
}

TEST(libs_check, a_redirect_to_http_is_refused) {
  test::StandinEnvironment standin;
  // Host and port equal the service's own, so the scheme is the only ground for refusing.
  std::string target =
      fmt::format("http://127.0.0.1:{}/front-api/check_libs_v2", standin.service().port());
  standin.service().push_reply("/front-api/check_libs_v2",
                               standin::Reply{302, {{"Location", target}}, "", std::nullopt});
  test::FakeAppHandle app;
  auto answer = check(app);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value,
            "Failed to fetch update info: refused redirect from https to http: " + target);
  // Just the original request was recorded: the redirect is turned down before it is followed.
  EXPECT_EQ(standin.service().requests_for("/front-api/check_libs_v2").size(), 1u);
}

}  // namespace
}  // namespace zc
