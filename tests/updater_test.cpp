#include "updater.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async_runtime.h"
#include "dispatcher.h"
#include "minisign_signer.h"
#include "platform/self_update.h"
#include "support/call_helpers.h"
#include "support/fake_app_handle.h"
#include "support/helper_programs.h"
#include "support/script_server.h"
#include "support/standin_env.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace zc {
namespace {

// Runs a command body to its end; an exception it throws is rethrown here.
template <class T>
T run(boost::asio::awaitable<T> task) {
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return *boost::asio::co_spawn(runtime::io(), wrapped(std::move(task)), boost::asio::use_future)
              .get();
}

TEST(updater, parse_update_body_splits_off_the_head) {
  struct Case {
    std::string name;
    std::optional<std::string> notes;
    std::optional<std::string> body;
    bool force;
  } cases[] = {
      {"no notes", std::nullopt, std::nullopt, false},
      {"no separator keeps the notes byte for byte", "  plain notes \n", "  plain notes \n", false},
      {"forced head and a padded line", "{\"force_update\":true}\n---\n  a line  ", "a line", true},
      {"empty head object", "{}\n---\n notes \n", "notes", false},
      {"forced head and only white space", "{\"force_update\":true}\n---\n \n\t", std::nullopt,
       true},
      {"head that is not JSON", "not json\n---\nnotes", "not json\n---\nnotes", false},
      {"flag given twice", "{\"force_update\":true,\"force_update\":true}\n---\nn",
       "{\"force_update\":true,\"force_update\":true}\n---\nn", false},
      {"a nested flag of the same name is no repeat",
       "{\"meta\":{\"force_update\":false},\"force_update\":true}\n---\nn", "n", true},
      {"flag that is a text", "{\"force_update\":\"yes\"}\n---\nn",
       "{\"force_update\":\"yes\"}\n---\nn", false},
      {"flag that is null", "{\"force_update\":null}\n---\nn", "{\"force_update\":null}\n---\nn",
       false},
      {"text after the head's value", "{\"force_update\":true} x\n---\nn",
       "{\"force_update\":true} x\n---\nn", false},
      {"head that is an array", "[true]\n---\nn", "[true]\n---\nn", false},
      {"notes that begin with the separator", "\n---\nnotes", "\n---\nnotes", false},
      {"carriage returns around the hyphens", "{\"force_update\":true}\r\n---\r\nnotes",
       "{\"force_update\":true}\r\n---\r\nnotes", false},
      {"second separator stays in the body", "{\"force_update\":true}\n---\na\n---\nb", "a\n---\nb",
       true},
      {"other keys are ignored", "{\"x\":1,\"force_update\":true,\"y\":[1]}\n---\nn", "n", true},
      {"nested keys of the same name are ignored",
       "{\"x\":{\"force_update\":1},\"force_update\":false}\n---\nn", "n", false},
      {"head with Unicode white space around it",
       "\xC2\xA0{\"force_update\":true}\xE2\x80\x83\n---\nn", "n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateBody parsed = parse_update_body(c.notes);
    EXPECT_EQ(parsed.body, c.body);
    EXPECT_EQ(parsed.force_update, c.force);
  }
}

TEST(updater, release_dates_read_and_written) {
  struct Case {
    std::string rfc3339, text;  // text "" when the date is refused
  } cases[] = {
      {"2025-01-02T03:04:05Z", "2025-01-02 3:04:05.0 +00:00:00"},
      {"2025-01-02T18:30:00.25+02:00", "2025-01-02 18:30:00.25 +02:00:00"},
      {"2024-02-29t23:59:59.123456789123-05:30", "2024-02-29 23:59:59.123456789 -05:30:00"},
      {"0001-01-01T00:00:00.000z", "0001-01-01 0:00:00.0 +00:00:00"},
      {"2025-06-30T12:00:00-00:00", "2025-06-30 12:00:00.0 +00:00:00"},
      {"2025-02-29T00:00:00Z", ""},
      {"2025-13-01T00:00:00Z", ""},
      {"2025-04-31T00:00:00Z", ""},
      {"2025-01-02 03:04:05Z", ""},
      {"2025-01-02T03:04:05", ""},
      {"2025-01-02T03:04:05.Z", ""},
      {"2025-01-02T24:00:00Z", ""},
      {"2025-01-02T03:04:60Z", ""},
      {"2025-01-02T03:04:05+2:00", ""},
      {"2025-01-02T03:04:05Zjunk", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    auto date = parse_release_date(c.rfc3339);
    if (c.text.empty()) {
      EXPECT_EQ(date.error(), fmt::format("invalid RFC 3339 date `{}`", c.rfc3339));
    } else {
      ASSERT_TRUE(date.ok()) << date.error();
      EXPECT_EQ(release_date_text(*date), c.text);
    }
  }
}

// A manifest server and a key pair; the package path serves `package` signed with `keys`.
struct UpdateFixture {
  tools::MinisignKeyPair keys = tools::make_minisign_key_pair();
  std::string package = test::read_file_text(ZC_UPDATE_MARKER_NEW);
  std::string served_package = package;
  json manifest;
  int manifest_status = 200;
  std::string manifest_text;  // when set, served in place of `manifest`
  test::ScriptServer server{[this](const test::RecordedRequest& request) {
    if (request.target == "/check_update?app=zephyrcast") {
      return test::whole_reply(manifest_status,
                               manifest_text.empty() ? manifest.dump() : manifest_text);
    }
    if (request.target == "/packages/zephyr-cast") {
      return test::whole_reply(200, served_package);
    }
    return test::whole_reply(404, "");
  }};
  test::FakeAppHandle app;

  UpdateFixture() {
    app.set_updater_settings({server.url("/check_update?app=zephyrcast"),
                              encode_base64(tools::minisign_public_key_file(keys))});
    manifest = release("1.8.0");
  }

  json release(const std::string& version, bool prehashed = true) {
    return json{
        {"version", version},
        {"notes", "{\"force_update\":true}\n---\nFaster renders"},
        {"pub_date", "2025-01-02T18:30:00.25+02:00"},
        {"platforms",
         {{platform::update_target(),
           {{"url", server.url("/packages/zephyr-cast")},
            {"signature", encode_base64(tools::minisign_sign(
                              keys, package, "timestamp:1\tfile:zephyr-cast", prehashed))}}},
          {"windows-x86_64", {{"url", "https://example.invalid/setup.exe"}, {"signature", "x"}}}}}};
  }

  test::Answer call(const std::string& command) {
    return *test::call_command(command_table(), app, command, json::object());
  }
};

TEST(updater, check_answers_the_offered_release) {
  const json no_update = {{"should_update", false},
                          {"version", nullptr},
                          {"date", nullptr},
                          {"body", nullptr},
                          {"force_update", false}};
  struct Case {
    std::string name;
    std::string current;
    std::function<void(json&)> change;
    json expected;
  } cases[] = {
      {"newer",
       "1.7.2",
       [](json&) {},
       {{"should_update", true},
        {"version", "1.8.0"},
        {"date", "2025-01-02 18:30:00.25 +02:00:00"},
        {"body", "Faster renders"},
        {"force_update", true}}},
      {"newer without notes or date",
       "1.7.2",
       [](json& m) {
         m.erase("notes");
         m["pub_date"] = nullptr;
       },
       {{"should_update", true},
        {"version", "1.8.0"},
        {"date", nullptr},
        {"body", nullptr},
        {"force_update", false}}},
      {"release of a pre-release",
       "1.8.0-rc.1",
       [](json&) {},
       {{"should_update", true},
        {"version", "1.8.0"},
        {"date", "2025-01-02 18:30:00.25 +02:00:00"},
        {"body", "Faster renders"},
        {"force_update", true}}},
      {"same", "1.8.0", [](json&) {}, no_update},
      {"older", "1.9.0", [](json&) {}, no_update},
      {"older without a package for this platform", "1.9.0",
       [](json& m) { m["platforms"] = json::object(); }, no_update},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture fixture;
    fixture.app.set_version(c.current);
    c.change(fixture.manifest);
    auto answer = fixture.call("check_tauri_update");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, c.expected);
    EXPECT_EQ(fixture.server.requests().size(), 1u) << "nothing but the manifest is fetched";
  }
  auto info = update_info_json(std::nullopt).dump();
  EXPECT_EQ(
      info,
      R"({"should_update":false,"version":null,"date":null,"body":null,"force_update":false})");
}

TEST(updater, check_failures_are_reported_and_logged) {
  test::test_log_file();
  struct Case {
    std::string name;
    std::function<void(UpdateFixture&)> change;
    std::string error;
  } cases[] = {
      {"no endpoint",
       [](UpdateFixture& f) {
         f.app.set_updater_settings({"", f.app.updater_settings().public_key});
       },
       "Failed to build updater: no update endpoint is configured"},
      {"key that is not base64",
       [](UpdateFixture& f) {
         f.app.set_updater_settings({f.app.updater_settings().endpoint, "%%"});
       },
       "Failed to build updater: the public key is not valid base64"},
      {"key that is no key file",
       [](UpdateFixture& f) {
         f.app.set_updater_settings({f.app.updater_settings().endpoint, encode_base64("x\ny\n")});
       },
       "Failed to build updater: invalid public key: a public key file has an untrusted comment "
       "line and a key line"},
      {"manifest refused", [](UpdateFixture& f) { f.manifest_status = 503; },
       "Failed to check for updates: the update manifest request was answered with 503 Service "
       "Unavailable"},
      {"manifest that is not JSON", [](UpdateFixture& f) { f.manifest_text = "<html>"; },
       "Failed to check for updates: the update manifest is not JSON: parse error at line 1, "
       "column 1: syntax error while parsing value - invalid literal; last read: '<'"},
      {"manifest without version", [](UpdateFixture& f) { f.manifest.erase("version"); },
       "Failed to check for updates: missing field `version`"},
      {"version that is no semantic version",
       [](UpdateFixture& f) { f.manifest["version"] = "1.8"; },
       "Failed to check for updates: invalid version `1.8`: expected major.minor.patch"},
      {"bad publication date", [](UpdateFixture& f) { f.manifest["pub_date"] = "yesterday"; },
       "Failed to check for updates: invalid RFC 3339 date `yesterday`"},
      {"notes that are not text", [](UpdateFixture& f) { f.manifest["notes"] = 3; },
       "Failed to check for updates: `notes`: invalid type: integer `3`, expected a string"},
      {"newer release without a package for this platform",
       [](UpdateFixture& f) { f.manifest["platforms"].erase(platform::update_target()); },
       "Failed to check for updates: the update manifest offers no package for " +
           platform::update_target()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture fixture;
    c.change(fixture);
    auto answer = fixture.call("check_tauri_update");
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
    bool logged = test::read_test_log().find("ERROR [updater.cpp:") != std::string::npos &&
                  test::read_test_log().find(c.error) != std::string::npos;
    EXPECT_EQ(logged, c.error.starts_with("Failed to check for updates"));
  }
}

// The application's executable, as a copy of the old marker program.
struct InstalledCopy {
  test::TempDir dir;
  std::filesystem::path executable = dir.path() / "zephyr-cast";
  InstalledCopy() { std::filesystem::copy_file(ZC_UPDATE_MARKER_OLD, executable); }

  std::string run_marker() const {
    auto marker = dir.path() / "marker";
    std::filesystem::remove(marker);
    std::system(fmt::format("'{}' '{}'", executable.string(), marker.string()).c_str());
    return test::read_file_text(marker);
  }
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

TEST(updater, install_replaces_the_executable_only_with_verified_bytes) {
  struct Case {
    std::string name;
    std::function<void(UpdateFixture&)> change;
    std::string error;  // "" for an install that restarts
  } cases[] = {
      {"prehashed signature", [](UpdateFixture&) {}, ""},
      {"legacy signature", [](UpdateFixture& f) { f.manifest = f.release("1.8.0", false); }, ""},
      {"changed trusted comment",
       [](UpdateFixture& f) {
         auto& field = f.manifest["platforms"][platform::update_target()]["signature"];
         std::string sig = decode_base64(field.get<std::string>()).value();
         auto at = sig.find("timestamp:1");
         field = encode_base64(sig.replace(at, 11, "timestamp:2"));
       },
       "Failed to install update: the update package is refused: the trusted comment does not "
       "match its signature"},
      {"package missing",
       [](UpdateFixture& f) {
         f.manifest["platforms"][platform::update_target()]["url"] = f.server.url("/nothing");
       },
       "Failed to install update: the update package request was answered with 404 Not Found"},
      {"no newer release", [](UpdateFixture& f) { f.manifest = f.release("1.7.2"); },
       "No update available"},
      {"manifest unreachable", [](UpdateFixture& f) { f.manifest_status = 500; },
       "Failed to check for updates: the update manifest request was answered with 500 Internal "
       "Server Error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture fixture;
    c.change(fixture);
    InstalledCopy installed;
    ASSERT_EQ(installed.run_marker(), "old");
    auto task = install_and_relaunch_update_over(fixture.app, installed.executable);
    if (c.error.empty()) {
      EXPECT_THROW(run(std::move(task)), test::RestartRequested);
      EXPECT_EQ(fixture.app.restarts(), 1);
      EXPECT_EQ(test::read_file_text(installed.executable), fixture.package);
      EXPECT_EQ(installed.run_marker(), "new");
    } else {
      auto answer = run(std::move(task));
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), c.error);
      EXPECT_EQ(fixture.app.restarts(), 0);
      EXPECT_EQ(installed.run_marker(), "old");
    }
    EXPECT_EQ(installed.folder().size(), 2u) << "no temporary file is left behind";
    EXPECT_TRUE(fixture.app.events().empty());
  }
}

// The stand-in's signed manifest over HTTPS: only the validly signed package is installed.
TEST(updater, stand_in_packages) {
  struct Case {
    std::string choice;
    std::string error_start;  // "" for an install that restarts
  } cases[] = {
      {"valid", ""},
      {"tampered",
       "Failed to install update: the update package is refused: the signature does not match "
       "the data"},
      {"wrong-key",
       "Failed to install update: the update package is refused: the signature was made with key "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    test::StandinEnvironment standin(ZC_UPDATE_MARKER_NEW);
    test::FakeAppHandle app;
    app.set_updater_settings({standin.service().update_endpoint() + "&package=" + c.choice,
                              standin.service().update_public_key()});
    auto info = *test::call_command(command_table(), app, "check_tauri_update", json::object());
    ASSERT_TRUE(info.ok) << info.value;
    EXPECT_EQ(info.value["version"], "99.0.0");
    EXPECT_EQ(info.value["date"], "2026-01-01 0:00:00.0 +00:00:00");

    InstalledCopy installed;
    auto task = install_and_relaunch_update_over(app, installed.executable);
    if (c.error_start.empty()) {
      EXPECT_THROW(run(std::move(task)), test::RestartRequested);
      EXPECT_EQ(installed.run_marker(), "new");
    } else {
      auto answer = run(std::move(task));
      ASSERT_FALSE(answer.ok());
      EXPECT_TRUE(answer.error().starts_with(c.error_start)) << answer.error();
      EXPECT_EQ(installed.run_marker(), "old");
    }
    EXPECT_EQ(installed.folder().size(), 2u);
  }
}

TEST(updater, install_command_refuses_when_nothing_is_newer) {
  UpdateFixture fixture;
  fixture.manifest = fixture.release("1.7.2");
  auto answer = fixture.call("install_and_relaunch_update");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "No update available");
}

TEST(updater, a_failed_replacement_leaves_no_file_behind) {
  InstalledCopy installed;
  Status missing = platform::replace_executable(installed.dir.path() / "absent", "new bytes");
  EXPECT_TRUE(missing.error().starts_with("cannot read ")) << missing.error();
  auto folder = installed.dir.path() / "folder";
  std::filesystem::create_directory(folder);
  Status refused = platform::replace_executable(folder, "new bytes");
  EXPECT_EQ(refused.error(), fmt::format("cannot replace {}: Is a directory", folder.string()));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(installed.folder().size(), 2u) << "no temporary file is left behind";
}

}  // namespace
}  // namespace zc
