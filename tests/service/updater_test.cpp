/*
 * Exercises the updater end to end: it splits update notes, reads release dates, checks a manifest
 * and installs a signed package over an executable. UpdateFixture runs a local server that offers
 * a manifest and a package signed with a fresh key pair, and points a fake application handle at
 * it. InstalledCopy gives that handle an executable that can be run to tell which build is in
 * place. Tests change the fixture's fields first and then run a check or an install, because the
 * server reads those fields at each request. A successful install ends in a restart, which the
 * fake handle signals with an exception that run_install turns into an empty optional.
 */
#include "service/updater.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async_runtime.h"
#include "dispatcher.h"
#include "minisign_signer.h"
#include "platform/self_update.h"
#include "support/call_helpers.h"
#include "support/fake_app_handle.h"
#include "support/helper_programs.h"
#include "support/peak_memory.h"
#include "support/script_server.h"
#include "support/standin_env.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace zc {
namespace {

// Runs a command body to its end; an exception it throws is rethrown here.
template <class T>
T run(boost::asio::awaitable<T> task) {
  // The optional spares T a default constructor: when the task throws, the spawn still has to pass
  // some value beside the exception. The lambda captures nothing and takes the task as a
  // parameter, so the coroutine frame owns it.
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  // Blocks the calling thread until the task ends. The dereference is sound because a task that
  // returns normally fills the optional, and one that throws leaves through get().
  return *boost::asio::co_spawn(runtime::io(), wrapped(std::move(task)), boost::asio::use_future)
              .get();
}

// The answer of an install, or none when it restarted the application.
std::optional<Result<json>> run_install(boost::asio::awaitable<Result<json>> task) {
  // An install that restarts never returns a value, so the exception is its success signal. A
  // returned Result therefore means that no restart was requested, whatever it holds.
  try {
    return run(std::move(task));
  } catch (const test::RestartRequested&) {
    return std::nullopt;
  }
}

// The head is taken off only when it is a JSON object followed by a newline, three hyphens and a
// newline, and its flag, if present, is a single boolean. Otherwise the notes come back byte for
// byte with the flag off. Once a head is taken, the body is trimmed, and one of white space alone
// becomes none: "{}\n---\n notes \n" gives "notes".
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
    // Comparing optionals keeps a missing body apart from an empty one, so the white space case
    // must give no body, not "".
    EXPECT_EQ(parsed.body, c.body);
    EXPECT_EQ(parsed.force_update, c.force);
  }
}

// The written form differs from the input in several ways: the hour loses its leading zero, the
// offset gains seconds, and the fraction is cut to nine digits, loses trailing zeros but keeps at
// least one digit. So ".123456789123" becomes ".123456789" and ".000" becomes ".0". Calendar rules
// count too: 29 February passes in 2000 and is refused in 2100.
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
      {"2000-02-29T00:00:00Z", "2000-02-29 0:00:00.0 +00:00:00"},
      {"2100-02-29T00:00:00Z", ""},
      {"2025-13-01T00:00:00Z", ""},
      {"2025-04-31T00:00:00Z", ""},
      {"2025-01-02 03:04:05Z", ""},
      {"2025-01-02T03:04:05", ""},
      {"2025-01-02T03:04:05.Z", ""},
      {"2025-01-02T24:00:00Z", ""},
      {"2025-01-02T03:04:60Z", ""},
      {"2025-01-02T03:04:05+2:00", ""},
      {"2025-01-02T03:04:05-23:59", "2025-01-02 3:04:05.0 -23:59:00"},
      {"2025-01-02T03:04:05+24:00", ""},
      {"2025-01-02T03:04:05+05:60", ""},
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

// The trusted comment that binds a package to its file, platform and version.
std::string bound_comment(std::string_view file, std::string_view platform,
                          std::string_view version) {
  // Fields are separated by tabs, each as name:value. For version 1.8.0 the text ends in
  // "version:1.8.0", which an install compares with the version the manifest announces.
  return fmt::format("timestamp:1\tfile:{}\tplatform:{}\tversion:{}", file, platform, version);
}

// A manifest server and a key pair; the package path serves `package` signed with `keys`.
struct UpdateFixture {
  // Keys and package come before the server, and the server after everything its handler reads.
  // Members are destroyed in reverse order, so the server goes before those fields do. Keep the
  // server below them when adding a field.
  tools::MinisignKeyPair keys = tools::make_minisign_key_pair();
  std::string package = test::read_file_text(ZC_UPDATE_MARKER_NEW);
  json manifest;
  int manifest_status = 200;
  std::string manifest_text;  // when set, served in place of `manifest`
  // When set, served in place of the manifest or the package.
  std::function<test::ScriptedReply()> manifest_reply;
  std::function<test::ScriptedReply()> package_reply;
  // The handler captures this, so a fixture must stay where it was built. It looks at the fields
  // anew for each request, which lets a test alter the manifest after construction.
  test::ScriptServer server{[this](const test::RecordedRequest& request) {
    if (request.target == "/check_update?app=zephyrcast") {
      return manifest_reply
                 ? manifest_reply()
                 : test::whole_reply(manifest_status,
                                     manifest_text.empty() ? manifest.dump() : manifest_text);
    }
    // A prefix match, so an address with a query after the file name still gets the package.
    if (request.target.starts_with("/packages/zephyr-cast")) {
      return package_reply ? package_reply() : test::whole_reply(200, package);
    }
    return test::whole_reply(404, "");
  }};
  test::FakeAppHandle app;

  UpdateFixture() {
    // The handle needs the server's address, so the settings can only be made once the server
    // member exists. The key is passed as the base64 of a whole public key file, not of the bare
    // key.
    app.set_updater_settings({server.url("/check_update?app=zephyrcast"),
                              encode_base64(tools::minisign_public_key_file(keys))});
    manifest = release("1.8.0");
  }

  // Signs the current package anew on each call, so a test that wants a different package has to
  // set it before asking for a release. With prehashed false the signature takes the legacy form,
  // which installs must accept as well.
  json release(const std::string& version, bool prehashed = true,
               std::optional<std::string> comment = std::nullopt) {
    std::string trusted =
        comment.value_or(bound_comment("zephyr-cast", platform::update_target(), version));
    // The second platform entry carries a signature that is none, so an install that picked the
    // wrong entry could not succeed.
    return json{
        {"version", version},
        {"notes", "{\"force_update\":true}\n---\nFaster renders"},
        {"pub_date", "2025-01-02T18:30:00.25+02:00"},
        {"platforms",
         {{platform::update_target(),
           {{"url", server.url("/packages/zephyr-cast")},
            {"signature", encode_base64(tools::minisign_sign(keys, package, trusted, prehashed))}}},
          {"windows-x86_64", {{"url", "https://example.invalid/setup.exe"}, {"signature", "x"}}}}}};
  }
  // The release of `version` signed with `comment`.
  json signed_as(const std::string& comment, const std::string& version = "1.8.0") {
    // The signature itself is valid here; only what the comment claims can differ from the
    // manifest. Refusals in these cases therefore come from the binding check and not from the
    // cryptography.
    return release(version, true, comment);
  }

  // Goes through the command table, as a call from the interface would, with an empty argument
  // object. The dereference requires that the command exists in the table.
  test::Answer call(const std::string& command) {
    return *test::call_command(command_table(), app, command, json::object());
  }
};

// A reply whose body is `size` bytes, declared or not, sent without holding it in memory.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(updater, check_answers_the_offered_release) {
  // The fields stay present and null when there is nothing to offer, so the receiver sees the same
  // five keys either way.
  const json no_update = {{"should_update", false},
                          {"version", nullptr},
                          {"date", nullptr},
                          {"body", nullptr},
                          {"force_update", false}};
  const json offered = {{"should_update", true},
                        {"version", "1.8.0"},
                        {"date", "2025-01-02 18:30:00.25 +02:00:00"},
                        {"body", "Faster renders"},
                        {"force_update", true}};
  // The last case has a counterpart among the failures of the next test: a missing package for
  // this platform is an error only when the release is newer. The version must therefore be
  // compared before the package is looked up. A pre-release such as 1.8.0-rc.1 ranks below 1.8.0
  // and is offered the final release.
  struct Case {
    std::string name;
    std::string current;
    std::function<void(json&)> change;
    json expected;
  } cases[] = {
      {"newer", "1.7.2", [](json&) {}, offered},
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
      {"release of a pre-release", "1.8.0-rc.1", [](json&) {}, offered},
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
  // Compared as text, which also pins the order of the keys.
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
         // Replaces only the endpoint and keeps the valid key, so the failure can have no other
         // cause. The two key cases below do the reverse.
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
         // The text is valid base64 and has two lines, so it passes the decoding step and fails
         // only when read as a key file.
         f.app.set_updater_settings({f.app.updater_settings().endpoint, encode_base64("x\ny\n")});
       },
       "Failed to build updater: invalid public key: a public key file has an untrusted comment "
       "line and a key line"},
      {"manifest refused", [](UpdateFixture& f) { f.manifest_status = 503; },
       "Failed to check for updates: the update manifest request was answered with 503 Service "
       "Unavailable"},
      {"manifest that declares 1 GiB",
       [](UpdateFixture& f) { f.manifest_reply = [] { return test::big_reply(kGiB, true); }; },
       "Failed to check for updates: the update manifest could not be read: the body exceeds "
       "1048576 bytes"},
      {"manifest of 1 GiB without a declared length",
       [](UpdateFixture& f) { f.manifest_reply = [] { return test::big_reply(kGiB, false); }; },
       "Failed to check for updates: the update manifest could not be read: the body exceeds "
       "1048576 bytes"},
      // Past twenty redirects the loop gives way, so that a check that went on would end.
      {"manifest that redirects to itself",
       [](UpdateFixture& f) {
         // The counter is shared because std::function needs a copyable callable and an atomic
         // cannot be copied. Copies of the reply function then count together.
         f.manifest_reply = [&f, served = std::make_shared<std::atomic<int>>(0)] {
           return ++*served <= 20
                      ? test::whole_reply(302, "", {{"Location", "/check_update?app=zephyrcast"}})
                      : test::whole_reply(200, f.manifest.dump());
         };
       },
       "Failed to check for updates: the update manifest request failed: too many redirects"},
      {"manifest that is not JSON", [](UpdateFixture& f) { f.manifest_text = "<html>"; },
       "Failed to check for updates: the update manifest is not JSON: parse error at line 1, "
       "column 1: syntax error while parsing value - invalid literal; last read: '<'"},
      {"manifest with a repeated key",
       [](UpdateFixture& f) {
         // Dropping the manifest's opening brace joins it to the new start, which gives "version"
         // twice: first 9.0.0, then 1.8.0. A parser that silently kept one of them would let the
         // check succeed.
         f.manifest_text = R"({"version":"9.0.0",)" + f.manifest.dump().substr(1);
       },
       "Failed to check for updates: the update manifest is not JSON: duplicate field `version`"},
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
    // Works in both directions: a failed check must appear in the log, while a failure to build
    // the updater must reach the caller without being logged.
    EXPECT_EQ(logged, c.error.starts_with("Failed to check for updates"));
  }
}

// The application's executable, as a copy of the old marker program in a folder of its own:
// no test installs over anything else.
struct InstalledCopy {
  test::TempDir dir;
  // Built from dir, so dir has to stay declared above it.
  std::filesystem::path executable = dir.path() / "zephyr-cast";
  explicit InstalledCopy(test::FakeAppHandle& app) {
    std::filesystem::copy_file(ZC_UPDATE_MARKER_OLD, executable);
    app.set_executable(executable);
  }

  // Runs the installed program and returns the tag it wrote, "old" or "new". The marker file stays
  // in the folder afterwards, so a later folder() counts it beside the executable.
  std::string run_marker() const {
    auto marker = dir.path() / "marker";
    // Without this, a program that failed to start would seem to answer with the tag of the run
    // before.
    std::filesystem::remove(marker);
    // The quotes keep paths with spaces whole in the shell. The call waits for the program to end,
    // so the marker is fully written when it is read.
    std::system(fmt::format("'{}' '{}'", executable.string(), marker.string()).c_str());
    return test::read_file_text(marker);
  }
  // The directory is listed in no fixed order, so sort the names before comparing them; the tests
  // here use only their number.
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

TEST(updater, install_replaces_the_executable_only_with_verified_bytes) {
  const std::string target = platform::update_target();
  struct Case {
    std::string name;
    std::function<void(UpdateFixture&)> change;
    std::string error;  // "" for an install that restarts
  } cases[] = {
      {"prehashed signature", [](UpdateFixture&) {}, ""},
      {"legacy signature", [](UpdateFixture& f) { f.manifest = f.release("1.8.0", false); }, ""},
      {"address with a query names the same file",
       [&](UpdateFixture& f) {
         // The signed comment still says file:zephyr-cast, so the query must be left out when the
         // file name is taken from the address.
         f.manifest["platforms"][target]["url"] = f.server.url("/packages/zephyr-cast?t=17");
       },
       ""},
      {"changed trusted comment",
       [&](UpdateFixture& f) {
         // Edits the trusted comment inside the decoded signature file and encodes it again.
         // "timestamp:1" is 11 characters long, as is its replacement, so nothing else moves. The
         // package's own signature still fits, and only the second signature, which covers the
         // comment, can reveal the change.
         auto& field = f.manifest["platforms"][target]["signature"];
         std::string sig = decode_base64(field.get<std::string>()).value();
         auto at = sig.find("timestamp:1");
         field = encode_base64(sig.replace(at, 11, "timestamp:2"));
       },
       "Failed to install update: the update package is refused: the trusted comment does not "
       "match its signature"},
      {"signed for another platform",
       [](UpdateFixture& f) {
         f.manifest = f.signed_as(bound_comment("zephyr-cast", "windows-x86_64", "1.8.0"));
       },
       "Failed to install update: the update package is refused: the package is signed for "
       "platform `windows-x86_64`, not `" +
           target + "`"},
      {"signed as another file",
       [&](UpdateFixture& f) {
         f.manifest = f.signed_as(bound_comment("zephyr-cast-1.7.0", target, "1.8.0"));
       },
       "Failed to install update: the update package is refused: the package is signed for file "
       "`zephyr-cast-1.7.0`, not `zephyr-cast`"},
      {"an older package announced as newer",
       [&](UpdateFixture& f) {
         // The manifest announces 1.8.0 while the signature says 1.7.0. Without the version in the
         // signed comment, a genuine old package could be passed off as an update.
         f.manifest = f.signed_as(bound_comment("zephyr-cast", target, "1.7.0"));
       },
       "Failed to install update: the update package is refused: the package is signed for "
       "version `1.7.0`, not `1.8.0`"},
      {"comment that binds nothing",
       [](UpdateFixture& f) { f.manifest = f.signed_as("timestamp:1\tfile:zephyr-cast"); },
       "Failed to install update: the update package is refused: the signed comment names no "
       "`platform`"},
      {"comment that names a field twice",
       [&](UpdateFixture& f) {
         // The first four fields are all correct and the repeat names another file. Refusing the
         // repeat avoids having to choose which value counts.
         f.manifest = f.signed_as(bound_comment("zephyr-cast", target, "1.8.0") +
                                  "\tfile:zephyr-cast-1.7.0");
       },
       "Failed to install update: the update package is refused: the signed comment names `file` "
       "twice"},
      {"package missing",
       [&](UpdateFixture& f) { f.manifest["platforms"][target]["url"] = f.server.url("/nothing"); },
       "Failed to install update: the update package request was answered with 404 Not Found"},
      {"package shorter than declared",
       [](UpdateFixture& f) {
         // The head declares the package's full size but only its first 100 bytes follow, so the
         // end of the connection must not be taken for the end of the package.
         f.package_reply = [&f] {
           return test::ScriptedReply{
               {{std::chrono::milliseconds(0),
                 test::reply_head(200, f.package.size()) + f.package.substr(0, 100)}}};
         };
       },
       "Failed to install update: the update package could not be read: the body ended after 100 "
       "of " +
           std::to_string(test::read_file_text(ZC_UPDATE_MARKER_NEW).size()) + " bytes"},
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
    InstalledCopy installed(fixture.app);
    // Shows that the copy runs and reports "old" before the install, so that a later "new" can
    // only come from the replacement.
    ASSERT_EQ(installed.run_marker(), "old");
    auto answer = run_install(install_and_relaunch_update(fixture.app));
    if (c.error.empty()) {
      EXPECT_FALSE(answer) << answer->error();
      EXPECT_EQ(fixture.app.restarts(), 1);
      // Checks the bytes as well as the behaviour: the file must equal the package and must still
      // be executable.
      EXPECT_EQ(test::read_file_text(installed.executable), fixture.package);
      EXPECT_EQ(installed.run_marker(), "new");
    } else if (!answer) {
      ADD_FAILURE() << "installed and restarted";
    } else {
      EXPECT_EQ(answer->ok() ? "" : answer->error(), c.error);
      EXPECT_EQ(fixture.app.restarts(), 0);
      EXPECT_EQ(installed.run_marker(), "old");
    }
    // The two entries are the executable and the marker left by run_marker.
    EXPECT_EQ(installed.folder().size(), 2u) << "no temporary file is left behind";
    EXPECT_TRUE(fixture.app.events().empty());
  }
}

TEST(updater, a_huge_or_stalled_package_is_refused_with_bounded_memory) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::function<test::ScriptedReply()> reply;
    // Seconds without progress before the transfer is given up. The size cases keep the default of
    // 30, and the stalling ones use 1 so that the test ends soon.
    std::chrono::seconds stall;
    std::string error_start;
    // Set only for the declared size, which can be refused from the head alone. Without a declared
    // length the client has to read up to the limit of 268435456 bytes, 256 MiB, before it knows.
    std::optional<std::uint64_t> max_sent = std::nullopt;  // bytes the server may send
  } cases[] = {
      {"package that declares 1 GiB", [] { return test::big_reply(kGiB, true); }, 30s,
       "the update package is larger than 268435456 bytes", std::uint64_t{64} << 20},
      {"package of 1 GiB without a declared length", [] { return test::big_reply(kGiB, false); },
       30s, "the update package is larger than 268435456 bytes"},
      {"package that stalls after its head",
       [] {
         // Declares 100000 bytes, sends five and keeps the connection open, so only the stall
         // limit can end the transfer.
         test::ScriptedReply reply{{{0ms, test::reply_head(200, 100000) + "begun"}}};
         reply.hold_open = true;
         return reply;
       },
       1s, "the update package could not be read: Operation too slow."},
      {"package that stalls before its head",
       [] {
         // Not even a head is sent, so the failure belongs to the request and not to reading the
         // body, as the different error text shows.
         test::ScriptedReply reply;
         reply.hold_open = true;
         return reply;
       },
       1s, "the update package request failed: Operation too slow."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture fixture;
    fixture.package_reply = c.reply;
    InstalledCopy installed(fixture.app);
    // Calls the updater's steps one by one instead of the command, since the stall limit can be
    // changed only between building and installing. The errors therefore lack the "Failed to
    // install update: " prefix.
    auto updater = build_updater(fixture.app);
    ASSERT_TRUE(updater.ok()) << updater.error();
    EXPECT_EQ(updater->package.stall, 30s);
    updater->package.stall = c.stall;
    auto release = check_for_update(*updater);
    // Both layers are checked because the release is dereferenced twice below: once for the
    // result, once for the optional that is empty when nothing is newer.
    ASSERT_TRUE(release.ok() && release->has_value());

    // Reset after the server, the copy and the check are done, so that the growth measured covers
    // the install alone.
    test::reset_peak_memory();
    std::uint64_t before = test::peak_memory();
    Status installed_update = install_update(*updater, **release, installed.executable);
    std::uint64_t growth = test::peak_memory() - before;

    ASSERT_FALSE(installed_update.ok());
    EXPECT_TRUE(installed_update.error().starts_with(c.error_start)) << installed_update.error();
    // The bound of 64 MiB is a quarter of the package limit, so an install that gathered the
    // package in memory up to that limit would exceed it.
    EXPECT_LT(growth, std::uint64_t{64} << 20);
    if (c.max_sent) {
      EXPECT_LT(fixture.server.bytes_sent(), *c.max_sent);
    }
    EXPECT_EQ(installed.run_marker(), "old");
    EXPECT_EQ(installed.folder().size(), 2u) << "no temporary file is left behind";
  }
}

// The stand-in's signed manifest over HTTPS: only the validly signed package is installed.
TEST(updater, stand_in_packages) {
  struct Case {
    std::string choice;
    std::string error_start;  // "" for an install that restarts
    // The manifest and the package each answer first with a redirect that carries a page.
    bool redirected = false;
  } cases[] = {
      {"valid", ""},
      {"valid", "", true},
      {"tampered",
       "Failed to install update: the update package is refused: the signature does not match "
       "the data"},
      {"wrong-key",
       "Failed to install update: the update package is refused: the signature was made with key "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice + (c.redirected ? " behind redirects" : ""));
    test::StandinEnvironment standin(ZC_UPDATE_MARKER_NEW, c.redirected);
    test::FakeAppHandle app;
    std::string endpoint = standin.service().update_endpoint() + "&package=" + c.choice;
    if (c.redirected) {
      // Puts "/moved" directly after the base address, ahead of the endpoint's own path, so that
      // the first request meets a redirect.
      endpoint.insert(standin.service().base_url().size(), "/moved");
    }
    app.set_updater_settings({endpoint, standin.service().update_public_key()});
    auto info = *test::call_command(command_table(), app, "check_tauri_update", json::object());
    ASSERT_TRUE(info.ok) << info.value;
    EXPECT_EQ(info.value["version"], "99.0.0");
    EXPECT_EQ(info.value["date"], "2026-01-01 0:00:00.0 +00:00:00");

    InstalledCopy installed(app);
    auto answer = run_install(install_and_relaunch_update(app));
    if (c.error_start.empty()) {
      EXPECT_FALSE(answer) << answer->error();
      EXPECT_EQ(installed.run_marker(), "new");
    } else if (!answer) {
      ADD_FAILURE() << "installed and restarted";
    } else {
      EXPECT_TRUE(!answer->ok() && answer->error().starts_with(c.error_start))
          << (answer->ok() ? "" : answer->error());
      EXPECT_EQ(installed.run_marker(), "old");
    }
    EXPECT_EQ(installed.folder().size(), 2u);
    if (c.redirected) {
      EXPECT_EQ(standin.service().requests_for("/moved/updates/zephyr-cast").size(), 1u);
      // The manifest is fetched twice, once by the check command and once by the install, which
      // checks again for itself. The package is fetched only by the install.
      EXPECT_EQ(standin.service().requests_for("/moved/front-api/check_update").size(), 2u);
    }
  }
}

// The real command installs over the handle's executable, here a copy: a check that let it
// through would replace only that copy.
TEST(updater, install_command_refuses_when_nothing_is_newer) {
  UpdateFixture fixture;
  fixture.manifest = fixture.release("1.7.2");
  InstalledCopy installed(fixture.app);
  auto answer = fixture.call("install_and_relaunch_update");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "No update available");
  EXPECT_EQ(installed.run_marker(), "old");
}

// No InstalledCopy is made, so the handle has no executable to name. The single request shows that
// the executable is asked for before the package is downloaded.
TEST(updater, an_install_without_a_known_executable_replaces_nothing) {
  UpdateFixture fixture;
  auto answer = run_install(install_and_relaunch_update(fixture.app));
  ASSERT_TRUE(answer) << "installed and restarted";
  EXPECT_EQ(answer->ok() ? "" : answer->error(),
            "Failed to install update: the test named no executable");
  EXPECT_EQ(fixture.server.requests().size(), 1u) << "only the manifest is fetched";
}

TEST(updater, a_failed_replacement_leaves_no_file_behind) {
  UpdateFixture fixture;
  InstalledCopy installed(fixture.app);
  // A directory as the target lets the download and the signature check succeed and makes only the
  // final replacement fail, when a temporary file already exists.
  auto folder = installed.dir.path() / "folder";
  std::filesystem::create_directory(folder);
  auto updater = build_updater(fixture.app);
  auto release = check_for_update(*updater);
  ASSERT_TRUE(release.ok() && release->has_value());
  Status refused = install_update(*updater, **release, folder);
  EXPECT_EQ(refused.error(), fmt::format("cannot replace {}: Is a directory", folder.string()));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // The parent folder "no" does not exist, so the failure comes earlier, when the temporary file
  // is to be created beside the target.
  Status missing = install_update(*updater, **release, installed.dir.path() / "no" / "exe");
  EXPECT_TRUE(missing.error().starts_with("cannot create a file next to ")) << missing.error();
  // Here the two entries are the executable and the directory made above, as run_marker is not
  // called in this test.
  EXPECT_EQ(installed.folder().size(), 2u) << "no temporary file is left behind";
}

}  // namespace
}  // namespace zc
