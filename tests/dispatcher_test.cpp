#include "dispatcher.h"

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/window_thread.h"
#include "support/call_helpers.h"
#include "support/fake_app_handle.h"
#include "support/fresh_process.h"
#include "support/temp_dir.h"
#include "support/test_log.h"
#include "support/zip_builder.h"

namespace zc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

TEST(dispatcher, sync_bodies_run_on_the_caller_and_async_and_folder_ones_elsewhere) {
  std::thread::id sync_thread, async_thread, folder_thread;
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
      folder_command(
          "f", FolderOf{FolderArg<0>{}},
          [&](AppHandle&, FolderSteps&, const std::string&) -> Result<json> {
            folder_thread = std::this_thread::get_id();
            return json(nullptr);
          },
          TextArg{"path"}),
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
  ASSERT_TRUE(test::call_command(table, app, "f", json{{"path", "/srv"}}));
  EXPECT_NE(folder_thread, std::this_thread::get_id());
}

// A body held as a call on a folder whose server went away is held until the test lets it go.
struct HeldFolder {
  std::promise<void> opened;
  std::shared_future<void> open = opened.get_future().share();
  ~HeldFolder() { opened.set_value(); }
};

TEST(dispatcher, a_folder_command_holds_only_its_caller_and_answers_at_the_bound) {
  test::test_log_file();
  HeldFolder held;
  auto open = held.open;
  auto waits = [open](AppHandle&, FolderSteps&, const std::string&) -> Result<json> {
    open.wait();
    return json(true);
  };
  const auto table = std::to_array<Command>({
      folder_command("entry", FolderOf{EntryArg<0>{}, false, 300ms}, waits, TextArg{"path"}),
      folder_command(
          "folder", FolderOf{FolderArg<1>{}, false, 300ms},
          [open](AppHandle&, FolderSteps&, const std::string&, const std::string&) -> Result<json> {
            open.wait();
            return json(true);
          },
          TextArg{"zip"}, TextArg{"dest"}),
      folder_command(
          "answers", FolderOf{FolderArg<0>{}},
          [](AppHandle&, FolderSteps&, const std::string& path) -> Result<json> {
            return path == "/fails" ? Result<json>(error_text("No luck"))
                                    : Result<json>(json(path));
          },
          TextArg{"path"}),
      folder_command(
          "throws", FolderOf{FolderArg<0>{}},
          [](AppHandle&, FolderSteps&, const std::string&) -> Result<json> {
            throw std::runtime_error("folder body went wrong");
          },
          TextArg{"path"}),
      folder_command(
          "ticks", FolderOf{FolderArg<0>{}, false, 300ms},
          [](AppHandle&, FolderSteps& steps, const std::string&) -> Result<json> {
            // Longer than the bound in all, each step well within it.
            for (int i = 0; i < 30; ++i) {
              std::this_thread::sleep_for(30ms);
              steps.step();
            }
            return json("done");
          },
          TextArg{"path"}),
  });
  test::FakeAppHandle app;
  struct Started {
    std::string name;
    json args;
    std::shared_ptr<std::promise<test::Answer>> answer =
        std::make_shared<std::promise<test::Answer>>();
  };
  std::vector<Started> held_calls;
  for (int i = 0; i < 8; ++i) {
    held_calls.push_back(
        {"entry", json{{"path", "/mnt/nas/out/clip_" + std::to_string(i) + ".mp4"}}});
  }
  held_calls.push_back({"entry", json{{"path", "/mnt/nas/out/"}}});
  held_calls.push_back({"entry", json{{"path", "clip.mp4"}}});
  held_calls.push_back({"folder", json{{"zip", "/home/a.zip"}, {"dest", "/mnt/nas/bin"}}});
  for (auto& call : held_calls) {
    ASSERT_TRUE(dispatch_in(table,
                            CommandCall{call.name, call.args,
                                        [answer = call.answer](bool ok, json value) {
                                          answer->set_value(test::Answer{ok, std::move(value)});
                                        }},
                            app));
  }
  // The held calls hold no other call, nor the caller: each of these answers meanwhile.
  struct Row {
    std::string name;
    json args;
    bool ok;
    json answer;
  } rows[] = {
      {"answers", json{{"path", "/home/user"}}, true, "/home/user"},
      {"answers", json{{"path", "/fails"}}, false, "No luck"},
      {"answers", json{{"paths", "/x"}}, false,
       "invalid args `path` for command `answers`: command answers missing required key path"},
      {"throws", json{{"path", "/x"}}, false, "folder body went wrong"},
      {"ticks", json{{"path", "/mnt/slow"}}, true, "done"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " " + row.args.dump());
    auto answer = test::call_command(table, app, row.name, row.args);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, row.ok);
    EXPECT_EQ(answer->value, row.answer);
  }
  // Each held call answers once its step has waited the bound, naming its folder.
  const char* folders[] = {
      "/mnt/nas/out", "/mnt/nas/out", "/mnt/nas/out", "/mnt/nas/out", "/mnt/nas/out",
      "/mnt/nas/out", "/mnt/nas/out", "/mnt/nas/out", "/mnt/nas",     ".",
      "/mnt/nas/bin"};
  for (std::size_t i = 0; i < held_calls.size(); ++i) {
    SCOPED_TRACE(held_calls[i].args.dump());
    auto future = held_calls[i].answer->get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    auto answer = future.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, std::string("The folder ") + folders[i] + " does not answer");
  }
  EXPECT_NE(test::read_test_log().find("Panic at <unknown>:0: folder body went wrong"),
            std::string::npos);
}

// A call that holds a job scope holds it until it answers, not while the kernel holds its
// thread; none starts once the program is ending.
TEST(dispatcher, a_folder_job_ends_with_its_answer) {
  test::in_fresh_process([] {
    HeldFolder held;
    auto open = held.open;
    const auto table = std::to_array<Command>({
        folder_command(
            "held_job", FolderOf{FolderArg<0>{}, true, 300ms},
            [open](AppHandle&, FolderSteps&, const std::string&) -> Result<json> {
              open.wait();
              return json(nullptr);
            },
            TextArg{"path"}),
        folder_command(
            "job", FolderOf{FolderArg<0>{}, true},
            [](AppHandle&, FolderSteps&, const std::string&) -> Result<json> {
              EXPECT_TRUE(jobs_running());
              return json(1);
            },
            TextArg{"path"}),
    });
    test::FakeAppHandle app;
    auto done = test::call_command(table, app, "job", json{{"path", "/srv"}});
    EXPECT_EQ(done->value, 1);
    EXPECT_FALSE(jobs_running());
    std::promise<test::Answer> answered;
    ASSERT_TRUE(dispatch_in(table,
                            CommandCall{"held_job", json{{"path", "/mnt/nas"}},
                                        [&](bool ok, json value) {
                                          EXPECT_FALSE(jobs_running()) << "held past its answer";
                                          answered.set_value(test::Answer{ok, std::move(value)});
                                        }},
                            app));
    EXPECT_TRUE(jobs_running());
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(future.get().value, "The folder /mnt/nas does not answer");
    EXPECT_FALSE(jobs_running());
    begin_program_end();
    auto refused = test::call_command(table, app, "job", json{{"path", "/srv"}});
    EXPECT_EQ(refused->value, "job: the program is ending");
  });
}

#ifdef ZC_WINDOW_THREAD_CHECK
// The program's commands on folders that the page names never run on the window's thread: the
// calls are made from a thread marked as the window's, where such a body ends the program.
TEST(dispatcher, the_programs_folder_commands_run_off_the_window_thread) {
  test::in_fresh_process([] {
    test::TempDir tmp;
    fs::path file = tmp.path() / "clip.mp4";
    test::write_file(file.string(), "clip");
    fs::path zip = tmp.path() / "a.zip";
    test::ZipEntrySpec inside;
    inside.name = "bin/tool";
    inside.data = "tool";
    test::write_file(zip.string(), test::build_zip({inside}));
    test::FakeAppHandle app(tmp.path());
    mark_window_thread();
    struct Row {
      std::string name;
      json args;
      json answer;
    } rows[] = {
        {"check_file_exists", json{{"path", file.string()}}, true},
        {"read_directory", json{{"path", (tmp.path() / "none").string()}},
         "Directory does not exist: " + (tmp.path() / "none").string()},
        {"open_dir", json{{"path", file.string()}}, nullptr},
        {"unzip_file", json{{"zipPath", zip.string()}, {"destDir", tmp.path().string()}}, nullptr},
        {"grant_permission", json{{"path", "bin/tool"}}, nullptr},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      auto answer = test::call_command(command_table(), app, row.name, row.args);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->value, row.answer);
    }
    struct stat info {};
    ASSERT_EQ(stat((tmp.path() / "bin/tool").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755);
  });
}
#endif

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
