#include "dispatcher.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/call_helpers.h"
#include "support/fake_app_handle.h"
#include "support/test_log.h"

namespace zc {
namespace {

json optional_json(const auto& v) {
  return v ? json(*v) : json(nullptr);
}

// Commands with the argument readers of the real table; their bodies echo what they received.
std::span<const Command> echo_table() {
  static const auto table = std::to_array<Command>({
      sync_command(
          "unzip_file",
          [](AppHandle&, std::string zip, std::string dest) -> Result<json> {
            return json{zip, dest};
          },
          TextArg{"zipPath"}, TextArg{"destDir"}),
      sync_command(
          "open_dir", [](AppHandle&, std::string path) -> Result<json> { return json(path); },
          TextArg{"path"}),
      async_command(
          "execute_ffmpeg",
          [](AppHandle&, json request, std::optional<std::string> job,
             std::optional<std::uint64_t> token) -> boost::asio::awaitable<Result<json>> {
            co_return json{request, optional_json(job), optional_json(token)};
          },
          JsonArg{"requestData"}, OptionalTextArg{"jobId"}, OptionalU64Arg{"batchToken"}),
      async_command(
          "support_tickets",
          [](AppHandle&, std::optional<std::uint32_t> page)
              -> boost::asio::awaitable<Result<json>> { co_return optional_json(page); },
          OptionalU32Arg{"page"}),
      async_command(
          "support_create_ticket",
          [](AppHandle&, std::string s, std::string m, std::string e, std::string l,
             bool attach) -> boost::asio::awaitable<Result<json>> {
            co_return json{s, m, e, l, attach};
          },
          TextArg{"subject"}, TextArg{"message"}, TextArg{"contactEmail"}, TextArg{"language"},
          BoolArg{"attachLog"}),
  });
  return table;
}

TEST(dispatcher, arguments_and_their_errors) {
  struct Case {
    std::string name;
    std::optional<json> args;  // nullopt: a raw byte payload
    bool ok;
    json answer;
  } cases[] = {
      {"unzip_file", json{{"zipPath", "a.zip"}, {"destDir", "d"}}, true, json{"a.zip", "d"}},
      {"unzip_file", json{{"zipPath", "a.zip"}}, false,
       "invalid args `destDir` for command `unzip_file`: command unzip_file missing required key "
       "destDir"},
      // The first argument that fails decides.
      {"unzip_file", json{{"zipPath", 5}}, false,
       "invalid args `zipPath` for command `unzip_file`: invalid type: integer `5`, expected a "
       "string"},
      {"unzip_file", json::array({"a.zip", "d"}), false,
       "invalid args `zipPath` for command `unzip_file`: command unzip_file missing required key "
       "zipPath"},
      {"open_dir", json{{"name", "/tmp"}}, false,
       "invalid args `path` for command `open_dir`: command open_dir missing required key path"},
      {"open_dir", json{{"path", nullptr}}, false,
       "invalid args `path` for command `open_dir`: invalid type: null, expected a string"},
      {"open_dir", json{{"path", "/tmp"}, {"extra", 1}}, true, "/tmp"},
      {"open_dir", std::nullopt, false,
       "invalid args `path` for command `open_dir`: command open_dir expected a value for key path "
       "but the IPC call used a bytes payload"},
      {"execute_ffmpeg", json{{"requestData", {{"a", 1}}}}, true,
       json{{{"a", 1}}, nullptr, nullptr}},
      {"execute_ffmpeg",
       json{{"requestData", nullptr}, {"jobId", nullptr}, {"batchToken", nullptr}}, true,
       json{nullptr, nullptr, nullptr}},
      {"execute_ffmpeg", json{{"requestData", 1}, {"jobId", "j"}, {"batchToken", 7}}, true,
       json{1, "j", 7}},
      {"execute_ffmpeg", json::object(), false,
       "invalid args `requestData` for command `execute_ffmpeg`: command execute_ffmpeg missing "
       "required key requestData"},
      {"execute_ffmpeg", json{{"requestData", 1}, {"batchToken", -1}}, false,
       "invalid args `batchToken` for command `execute_ffmpeg`: invalid value: integer `-1`, "
       "expected u64"},
      {"execute_ffmpeg", json{{"requestData", 1}, {"batchToken", 1.5}}, false,
       "invalid args `batchToken` for command `execute_ffmpeg`: invalid type: floating point "
       "`1.5`, expected u64"},
      {"execute_ffmpeg", json{{"requestData", 1}, {"batchToken", "1"}}, false,
       "invalid args `batchToken` for command `execute_ffmpeg`: invalid type: string \"1\", "
       "expected u64"},
      {"execute_ffmpeg", json{{"requestData", 1}, {"jobId", 3}}, false,
       "invalid args `jobId` for command `execute_ffmpeg`: invalid type: integer `3`, expected a "
       "string"},
      {"support_tickets", json::object(), true, nullptr},
      {"support_tickets", json{{"page", 4294967295u}}, true, 4294967295u},
      {"support_tickets", json{{"page", 4294967296u}}, false,
       "invalid args `page` for command `support_tickets`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"support_tickets", json{{"page", 2.0}}, false,
       "invalid args `page` for command `support_tickets`: invalid type: floating point `2.0`, "
       "expected u32"},
      {"support_create_ticket",
       json{{"subject", "s"},
            {"message", "m"},
            {"contactEmail", "e"},
            {"language", "en"},
            {"attachLog", true}},
       true, json{"s", "m", "e", "en", true}},
      {"support_create_ticket",
       json{{"subject", "s"},
            {"message", "m"},
            {"contactEmail", "e"},
            {"language", "en"},
            {"attachLog", "yes"}},
       false,
       "invalid args `attachLog` for command `support_create_ticket`: invalid type: string "
       "\"yes\", expected a boolean"},
  };
  test::FakeAppHandle app;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + (c.args ? c.args->dump() : "<bytes>"));
    auto answer = test::call_command(echo_table(), app, c.name, c.args);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->value, c.answer);
  }
}

TEST(dispatcher, names_match_exactly) {
  test::FakeAppHandle app;
  for (std::string name : {"Unzip_file", "unzip_file ", "unzip", "", "Write_frontend_logs"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(test::call_command(echo_table(), app, name, json::object()).has_value());
    EXPECT_FALSE(test::call_command(command_table(), app, name, json::object()).has_value());
  }
}

TEST(dispatcher, sync_bodies_run_on_the_caller_and_async_ones_on_workers) {
  std::thread::id sync_thread, async_thread;
  const auto table = std::to_array<Command>({
      sync_command("s",
                   [&](AppHandle&) -> Result<json> {
                     sync_thread = std::this_thread::get_id();
                     return json(nullptr);
                   }),
      async_command("a",
                    [&](AppHandle&) -> boost::asio::awaitable<Result<json>> {
                      async_thread = std::this_thread::get_id();
                      co_return json(nullptr);
                    }),
  });
  test::FakeAppHandle app;
  bool answered_before_return = false;
  ASSERT_TRUE(dispatch_in(
      table, CommandCall{"s", json::object(), [&](bool, json) { answered_before_return = true; }},
      app));
  EXPECT_TRUE(answered_before_return);
  EXPECT_EQ(sync_thread, std::this_thread::get_id());
  ASSERT_TRUE(test::call_command(table, app, "a", json::object()));
  EXPECT_NE(async_thread, std::this_thread::get_id());
}

TEST(dispatcher, failures_and_escaped_exceptions_reject) {
  const auto table = std::to_array<Command>({
      sync_command("fails", [](AppHandle&) -> Result<json> { return error_text("No luck"); }),
      sync_command("throws_sync",
                   [](AppHandle&) -> Result<json> { throw std::runtime_error("sync went wrong"); }),
      async_command("throws_async",
                    [](AppHandle&) -> boost::asio::awaitable<Result<json>> {
                      throw std::runtime_error("async went wrong");
                      co_return json(nullptr);
                    }),
  });
  test::test_log_file();
  test::FakeAppHandle app;
  struct Case {
    std::string name, text;
  } cases[] = {{"fails", "No luck"},
               {"throws_sync", "sync went wrong"},
               {"throws_async", "async went wrong"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = test::call_command(table, app, c.name, json::object());
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, c.text);
  }
  std::string log = test::read_test_log();
  EXPECT_NE(log.find("Panic at <unknown>:0: async went wrong"), std::string::npos) << log;
  EXPECT_NE(log.find("Panic at <unknown>:0: sync went wrong"), std::string::npos);
  EXPECT_EQ(log.find("No luck"), std::string::npos) << "failing bodies are not logged";
}

}  // namespace
}  // namespace zc
