/*
 * Drives the support commands through the command table and checks what reaches the service and
 * what comes back to the caller. Most tests set up a StandinEnvironment, run a command on a
 * FakeAppHandle, then compare the answer and the requests the service recorded. The invalid input
 * test expects no request at all, and the stall test uses a ScriptServer that keeps its
 * connections open. Environment variables steer the work folder and the server address, and they
 * belong to the whole process, so tests that change them also clear or restore them.
 */
#include "service/support.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "dispatcher.h"
#include "local/log_tail.h"
#include "service/request_util.h"
#include "support/call_helpers.h"
#include "support/fake_app_handle.h"
#include "support/pending_call.h"
#include "support/scoped_env.h"
#include "support/script_server.h"
#include "support/standin_env.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace zc {
namespace {

// Looks the command up in the table, runs it and gives back its answer. The result is dereferenced
// without a check, so the command has to exist and to answer.
test::Answer call(AppHandle& app, const std::string& command, json args) {
  return *test::call_command(command_table(), app, command, std::move(args));
}

TEST(support, ticket_ids_follow_the_rule) {
  // The longest id that is accepted; one more byte and it is refused, as the next case shows.
  const std::string longest(64, 'a');
  struct Case {
    std::string name, in, out;  // out "" when refused
  } cases[] = {
      {"letters digits and marks", "Ab9_-z", "Ab9_-z"},
      {"blanks around are trimmed", "  t1\t\n", "t1"},
      {"Unicode white space around is trimmed", "\xC2\xA0t1\xE2\x80\x83", "t1"},
      {"64 bytes", longest, longest},
      {"65 bytes", longest + "a", ""},
      {"empty", "", ""},
      {"blanks only", "   ", ""},
      {"a dot", "t.1", ""},
      {"a blank inside", "t 1", ""},
      {"an accented letter", "t\xC3\xA9", ""},
      {"a slash", "../t1", ""},
  };
  // One comparison covers both outcomes: an accepted id must equal its trimmed form, a refused one
  // must carry the error text. The two cannot be confused, because the error text has blanks
  // inside and no valid id may have those.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = check_ticket_id(c.in);
    EXPECT_EQ(id.ok() ? *id : id.error(), c.out.empty() ? "Invalid ticket id" : c.out);
  }
}

// Bodies are compared as text, so the order of keys and the spacing count too. A missing page, a
// null page and page 0 all become page 1. Ids, subject, message and contact address are trimmed
// before sending, while language goes out as given, here with its leading blank.
TEST(support, requests_reach_the_service_as_built) {
  struct Case {
    std::string command;
    json args;
    std::string method, target, body;
  } cases[] = {
      {"support_summary", json::object(), "GET", "/private/support/summary", ""},
      {"support_tickets", json::object(), "POST", "/private/support/tickets?page=1&limit=20", "{}"},
      {"support_tickets",
       {{"page", nullptr}},
       "POST",
       "/private/support/tickets?page=1&limit=20",
       "{}"},
      {"support_tickets", {{"page", 0}}, "POST", "/private/support/tickets?page=1&limit=20", "{}"},
      {"support_tickets", {{"page", 3}}, "POST", "/private/support/tickets?page=3&limit=20", "{}"},
      {"support_ticket_detail",
       {{"ticketId", " t1 "}},
       "POST",
       "/private/support/detail?ticketId=t1",
       "{}"},
      {"support_reply",
       {{"ticketId", " t1 "}, {"message", "\n  thanks \n"}},
       "POST",
       "/private/support/append-message",
       R"({"message":"thanks","ticketId":"t1"})"},
      {"support_close_ticket",
       {{"ticketId", "\tt1"}},
       "POST",
       "/private/support/update-status",
       R"({"status":"closed","ticketId":"t1"})"},
      {"support_create_ticket",
       {{"subject", " Crash "},
        {"message", " It stops "},
        {"contactEmail", " me@example.org "},
        {"language", " de"},
        {"attachLog", false}},
       "POST",
       "/private/support/create-ticket",
       R"({"category":"other","clientApp":"ZephyrCast","clientVersion":"1.7.2",)"
       R"("contactEmail":"me@example.org","language":" de","message":"It stops",)"
       R"("messageTail":"","os":"linux","subject":"Crash"})"},
  };
  // The expected ticket body has a fixed clientApp, so a name set in the surrounding environment
  // must not leak into the test.
  unsetenv("APP_NAME");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // A new service for each case, so that the list of requests holds this command's request and
    // none from the case before.
    test::StandinEnvironment standin;
    test::FakeAppHandle app;
    auto answer = call(app, c.command, c.args);
    ASSERT_TRUE(answer.ok) << answer.value;
    auto requests = standin.service().requests();
    // A fatal check, because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(requests[0].body, c.body);
    EXPECT_TRUE(answer.value.contains("code")) << "the service's envelope is answered";
  }
}

// All calls share one service, which keeps the ticket between them. The id from the first answer
// leads the reply, the closing and the detail request to the same ticket.
TEST(support, a_ticket_goes_through_its_life) {
  test::StandinEnvironment standin;
  test::FakeAppHandle app;
  auto created = call(app, "support_create_ticket",
                      {{"subject", "Slow"},
                       {"message", "Renders take long"},
                       {"contactEmail", ""},
                       {"language", "en"},
                       {"attachLog", false}});
  ASSERT_TRUE(created.ok) << created.value;
  // The conversion from JSON throws when the answer holds no text here, which ends the test at
  // once.
  std::string id = created.value["data"]["ticketId"];
  EXPECT_TRUE(call(app, "support_reply", {{"ticketId", id}, {"message", "Still slow"}}).ok);
  EXPECT_TRUE(call(app, "support_close_ticket", {{"ticketId", id}}).ok);
  auto detail = call(app, "support_ticket_detail", {{"ticketId", id}});
  ASSERT_TRUE(detail.ok);
  EXPECT_EQ(detail.value["data"]["ticket"]["status"], "closed");
  // The two messages are the one the ticket was opened with and the reply.
  EXPECT_EQ(detail.value["data"]["messages"].size(), 2u);
  auto summary = call(app, "support_summary", json::object());
  EXPECT_EQ(summary.value["data"]["byStatus"]["closed"], 1);
}

// The case with both a bad id and an empty message expects the id error, which fixes the order of
// the checks: the id comes first.
TEST(support, invalid_input_is_refused_before_anything_is_sent) {
  struct Case {
    std::string command;
    json args;
    std::string error;
  } cases[] = {
      {"support_ticket_detail", {{"ticketId", "t.1"}}, "Invalid ticket id"},
      {"support_close_ticket", {{"ticketId", ""}}, "Invalid ticket id"},
      {"support_reply", {{"ticketId", "bad id"}, {"message", ""}}, "Invalid ticket id"},
      {"support_reply", {{"ticketId", "t1"}, {"message", " \n\r\n "}}, "Message is required"},
      {"support_create_ticket",
       {{"subject", "  "},
        {"message", "text"},
        {"contactEmail", ""},
        {"language", "en"},
        {"attachLog", true}},
       "Subject and message are required"},
      {"support_create_ticket",
       {{"subject", "s"},
        {"message", "\t"},
        {"contactEmail", ""},
        {"language", "en"},
        {"attachLog", false}},
       "Subject and message are required"},
  };
  // Shared by all cases, unlike in the tests above, so that the one check after the loop covers
  // every refused command.
  test::StandinEnvironment standin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    test::FakeAppHandle app;
    auto answer = call(app, c.command, c.args);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
  }
  EXPECT_TRUE(standin.service().requests().empty());
}

TEST(support, the_log_tail_goes_along_only_when_asked) {
  test::TempDir work;
  std::filesystem::create_directories(work.path() / "logs");
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // log is complete before a command reads it.
  std::ofstream(work.path() / "logs" / "zephyr-cast_rCURRENT.log") << "[12-15] INFO started\n";
  test::TempDir empty_work;
  struct Case {
    std::string name;
    std::filesystem::path work_dir;
    bool attach;
    std::string tail;
  } cases[] = {
      {"asked, with a log", work.path(), true, "[12-15] INFO started\n"},
      {"not asked, with a log", work.path(), false, ""},
      {"asked, without a logs folder", empty_work.path(), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument allows overwriting, which is needed because each case puts its own folder
    // in the same variable.
    setenv("TAURI_APP_WORK_DIR", c.work_dir.c_str(), 1);
    test::StandinEnvironment standin;
    test::FakeAppHandle app;
    auto answer = call(app, "support_create_ticket",
                       {{"subject", "s"},
                        {"message", "m"},
                        {"contactEmail", ""},
                        {"language", "en"},
                        {"attachLog", c.attach}});
    ASSERT_TRUE(answer.ok) << answer.value;
    auto sent =
        json::parse(standin.service().requests_for("/private/support/create-ticket")[0].body);
    // The field is present in all three cases: without a request for the log, or without a log, it
    // is an empty text and the ticket is still sent.
    EXPECT_EQ(sent["messageTail"], c.tail);
  }
  // The temporary folders go away with this test, and later tests in the process must not be
  // pointed at them.
  unsetenv("TAURI_APP_WORK_DIR");
}

TEST(support, replies_are_answered_as_they_came) {
  // The keys of an answered reply come in byte order.
  const json refusal = {{"code", 40001}, {"data", nullptr}, {"message", "no such ticket"}};
  // Here ok tells whether the body could be read as JSON, not whether the service agreed. A status
  // of 500 with {"code":50000} is therefore ok, while status 200 with "<html>" is not. The 100,000
  // nested brackets are balanced JSON, yet they are refused for their depth.
  struct Case {
    std::string name;
    standin::Reply reply;
    bool ok;
    json answer;
  } cases[] = {
      {"refusal by code", standin::Reply::json(200, refusal), true, refusal},
      {"server error with JSON",
       standin::Reply::json(500, {{"code", 50000}}),
       true,
       {{"code", 50000}}},
      {"a JSON value that is no envelope", standin::Reply::json(200, json::array({1, 2})), true,
       json::array({1, 2})},
      {"not JSON", standin::Reply{200, {}, "<html>", std::nullopt}, false,
       "Failed to parse client API response"},
      {"nested too deep",
       standin::Reply{200, {}, std::string(100'000, '[') + std::string(100'000, ']'), std::nullopt},
       false, "Failed to parse client API response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StandinEnvironment standin;
    // Queued before the command runs, so that the detail request gets this reply instead of the
    // service's own.
    standin.service().push_reply("/private/support/detail", c.reply);
    test::FakeAppHandle app;
    auto answer = call(app, "support_ticket_detail", {{"ticketId", "t9"}});
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.answer);
  }
}

// Service calls that get no answer hold none of the threads that file work and log writes
// need.
TEST(support, stalled_service_calls_leave_file_work_and_log_writes_free) {
  using namespace std::chrono_literals;
  constexpr int kStalled = 50;
  test::test_log_file();
  // Atomic, because the server's handler counts up while the test thread polls the value.
  std::atomic<int> arrived{0};
  test::TempDir dir;
  test::FakeAppHandle app(dir.path());
  std::vector<std::future<test::Answer>> stalled;
  {
    // The server lives in this inner block. Leaving the block ends it and with it the open
    // connections, which lets the waiting calls finish with an error.
    test::ScriptServer silent([&](const test::RecordedRequest&) {
      ++arrived;
      test::ScriptedReply reply;
      reply.hold_open = true;
      return reply;
    });
    test::ScopedEnv env;
    env.set("SERVER_URL", silent.url(""));
    for (int i = 0; i < kStalled; ++i) {
      stalled.push_back(test::start_command(app, "support_summary", json::object()));
    }
    // File work starts once all 50 calls are held at the server. Started earlier, it could finish
    // before the stall exists and prove nothing.
    EXPECT_TRUE(test::eventually([&] { return arrived == kStalled; })) << arrived;
    auto unzipped = test::start_command(
        app, "unzip_file",
        {{"zipPath", (dir.path() / "missing.zip").string()}, {"destDir", dir.path().string()}});
    auto logged = test::start_command(
        app, "write_frontend_logs",
        {{"records", json::array({{{"level", "info"}, {"message", "while the service stalls"}}})}});
    // Being ready is all that matters here; the archive does not exist, so the content of that
    // answer is not checked.
    EXPECT_EQ(unzipped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(logged.wait_for(10s), std::future_status::ready);
  }
  // Collected after the block, since these answers cannot arrive while the server still holds the
  // connections.
  for (auto& call : stalled) {
    EXPECT_EQ(test::answer_of(call).value, "Failed to call client API");
  }
}

}  // namespace
}  // namespace zc
