/*
 * Checks downloads over HTTP and HTTPS end to end, from the request to the file on disk. A test
 * sends the download command, or calls `download_to_file` when it needs limits of its own, against
 * a server it controls. It then compares the answer, the events recorded by the fake app, the
 * requests the server saw and the names left in the folder. That listing matters because a
 * download writes to a staged file beside its target, so a leftover shows up as an extra name.
 * Tests that touch the state of the whole process either restore it or run in a fresh process.
 */
#include "service/download.h"

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/program_end.h"
#include "dispatcher.h"
#include "local/file_commands.h"
#include "support/call_helpers.h"
#include "support/fake_app_handle.h"
#include "support/fresh_process.h"
#include "support/helper_programs.h"
#include "support/pending_call.h"
#include "support/script_server.h"
#include "support/standin_env.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace zc {
namespace {

using namespace std::chrono_literals;
using test::ReplyPart;
using test::ScriptedReply;

// Goes through the command table by name, so the JSON arguments and the answer's conversion are
// tested along with the transfer. The call returns once the command has answered, so a test that
// must act while a download runs starts it on another thread or with `start_command`.
test::Answer download(AppHandle& app, const std::string& url, const std::string& path) {
  return *test::call_command(command_table(), app, "download_file",
                             json{{"url", url}, {"path", path}});
}

// Frames `data` as one HTTP chunk, with its size in hexadecimal: "abc" becomes "3\r\nabc\r\n", and
// 1000 bytes start with "3e8". The chunk that ends a body is left to the caller, who omits it to
// cut a body short. Empty data would itself produce that last chunk, "0\r\n\r\n".
std::string chunked(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

// The dumped text is compared, not the JSON value, because only the text shows the order of the
// keys, which is not alphabetical. It also pins the percentage as a floating-point number: 50 is
// written as 50.0.
TEST(download, progress_json_keeps_the_record_order) {
  DownloadProgress progress{10, 5, 2.5, 50};
  EXPECT_EQ(download_progress_json(progress).dump(),
            R"({"filesize":10,"transfered":5,"transfer_rate":2.5,"percentage":50.0})");
}

TEST(download, writes_the_body_and_finishes_with_its_counts) {
  const std::string body(3000, 'z');
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string expected_body;
    // The size the server declared, not the number of bytes received: it stays 0 for a chunked
    // body, and the percentage then stays 0 even at the finish, though all 3000 bytes arrived. An
    // empty body reports 0 percent as well, since there is no size to divide by.
    std::uint64_t filesize;
    double percentage;
  } cases[] = {
      {"declared length", test::whole_reply(200, body), body, body.size(), 100},
      {"no declared length",
       ScriptedReply{
           {{0ms, test::reply_head(200, std::nullopt, {{"Transfer-Encoding", "chunked"}}) +
                      chunked(body.substr(0, 1000)) + chunked(body.substr(1000)) + "0\r\n\r\n"}}},
       body, 0, 0},
      {"empty body", test::whole_reply(200, ""), "", 0, 0},
      {"compressed body kept as sent",
       test::whole_reply(200, "not really gzip", {{"Content-Encoding", "gzip"}}), "not really gzip",
       15, 100},
      {"redirect followed", ScriptedReply{}, body, body.size(), 100},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool redirect = c.name == "redirect followed";
    // The redirect row ignores its own `reply`: /file answers with a relative Location, and the
    // address it leads to answers with the body. The other rows give the same reply to whatever is
    // asked.
    test::ScriptServer server([&](const test::RecordedRequest& request) {
      if (redirect && request.target == "/file") {
        return test::whole_reply(302, "", {{"Location", "/moved"}});
      }
      return redirect ? test::whole_reply(200, body) : c.reply;
    });
    test::TempDir dir;
    test::FakeAppHandle app;
    auto path = (dir.path() / "out.bin").string();
    // These 43 bytes outlast the empty body and the 15-byte one, so a download that wrote over the
    // old file without dropping its tail would be caught by those two rows.
    std::ofstream(path) << "old content that is longer than the new one";

    auto answer = download(app, server.url("/file"), path);

    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, json(nullptr));
    // For the gzip row this shows that the body is stored undecoded: its 15 bytes are no gzip
    // stream, so an attempt to unpack them could not yield the same text.
    EXPECT_EQ(test::read_file_text(path), c.expected_body);
    EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{"out.bin"});
    auto events = app.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, kDownloadFinishedEvent);
    EXPECT_EQ(events.back().second["filesize"], c.filesize);
    // The transferred count comes from the bytes received, so it is right even where `filesize` is
    // 0. In the redirect row it counts the final body alone.
    EXPECT_EQ(events.back().second["transfered"], c.expected_body.size());
    EXPECT_EQ(events.back().second["percentage"], c.percentage);
    // The front request is the one for /file, so in the redirect row the headers are checked on
    // the request that was redirected.
    auto first = server.requests().front();
    EXPECT_EQ(first.method, "GET");
    EXPECT_EQ(first.header("User-Agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:91.0) Gecko/20100101 Firefox/91.0");
    EXPECT_EQ(first.header("Accept"), "application/octet-stream");
    EXPECT_EQ(first.header("Accept-Encoding"), "");
  }
}

// A redirect's body is never the reply, however long it is and however it is framed.
TEST(download, a_redirect_is_followed_whatever_its_body) {
  // Filled with a letter of its own and much longer than the redirect bodies, so that a redirect
  // body written to the file, whole or in front of the real one, makes the comparison fail.
  const std::string body(3000, 'r');
  const std::string page = "<html><body>Moved</body></html>";  // 30 bytes
  struct Framing {
    std::string name;
    // Each value also brings the blank line that ends the head. The last one declares neither a
    // length nor chunks, so its body ends only where the connection does.
    std::string bytes;  // what follows the status line and Location
  } framings[] = {
      {"an empty body", fmt::format("Content-Length: 0\r\n\r\n")},
      {"a 30-byte body", fmt::format("Content-Length: {}\r\n\r\n{}", page.size(), page)},
      {"a 57-byte body", fmt::format("Content-Length: 57\r\n\r\n{}", std::string(57, 'm'))},
      {"a chunked body", "Transfer-Encoding: chunked\r\n\r\n" + chunked(page.substr(0, 10)) +
                             chunked(page.substr(10)) + "0\r\n\r\n"},
      {"a body until the close", "\r\n" + page},
  };
  // Each status is paired with each framing, 25 downloads in all, because how the end of the
  // redirect's body is found depends on the framing and not on the status.
  for (int status : {301, 302, 303, 307, 308}) {
    for (const auto& framing : framings) {
      SCOPED_TRACE(fmt::format("{} with {}", status, framing.name));
      test::ScriptServer server([&](const test::RecordedRequest& request) {
        if (request.target == "/moved") {
          return test::whole_reply(200, body);
        }
        return ScriptedReply{{{0ms, fmt::format("HTTP/1.1 {} Moved\r\nConnection: close\r\n"
                                                "Location: /moved\r\n{}",
                                                status, framing.bytes)}}};
      });
      test::TempDir dir;
      test::FakeAppHandle app;
      auto path = (dir.path() / "out.bin").string();

      auto answer = download(app, server.url("/file"), path);

      ASSERT_TRUE(answer.ok) << answer.value;
      EXPECT_EQ(test::read_file_text(path), body);
      EXPECT_EQ(app.events().back().second["filesize"], body.size());
      // One request for /file and one for /moved: the redirect is followed once and nothing is
      // asked twice.
      EXPECT_EQ(server.requests().size(), 2u);
    }
  }
  // A redirect's body that goes on and on is not read for ever.
  {
    test::ScriptServer server([&](const test::RecordedRequest&) {
      return ScriptedReply{{{0ms, "HTTP/1.1 302 Found\r\nLocation: /moved\r\n\r\n"},
                            {0ms, std::string(64 * 1024, 'm'), 64}},
                           true};
    });
    test::TempDir dir;
    test::FakeAppHandle app;
    auto path = (dir.path() / "out.bin").string();
    auto answer = download(app, server.url("/file"), path);
    // The bound on a redirect's body is 1 << 20, that is 1048576 bytes. It is separate from the
    // bound on the download itself, and the failure is worded as one of the request, since no
    // reply to keep has begun.
    EXPECT_EQ(answer.value,
              fmt::format("Failed to request {}: the redirect's body exceeds {} bytes",
                          server.url("/file"), 1 << 20));
    // The redirect is given up rather than followed once its body passes the bound, so /moved is
    // never asked for.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // Without a Location the reply is no redirect: refused, and its body is not written.
  test::ScriptServer server(
      [&](const test::RecordedRequest&) { return test::whole_reply(302, page); });
  test::TempDir dir;
  test::FakeAppHandle app;
  auto path = (dir.path() / "out.bin").string();
  auto answer = download(app, server.url("/file"), path);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Server returned 302 Found for " + server.url("/file"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A service that redirects in a loop fails the download after ten redirects followed, with a
// clear error; nothing is written. (Past twenty the loop gives way, so that a download that
// went on would end.)
TEST(download, a_redirect_loop_ends_after_ten_redirects) {
  // Counted in the server's handler, which runs outside the test's own thread, hence atomic.
  std::atomic<int> served{0};
  test::ScriptServer server([&](const test::RecordedRequest&) {
    return ++served <= 20 ? test::whole_reply(302, "", {{"Location", "/file"}})
                          : test::whole_reply(200, "body");
  });
  test::TempDir dir;
  test::FakeAppHandle app;
  auto path = (dir.path() / "out.bin").string();
  auto answer = download(app, server.url("/file"), path);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value,
            fmt::format("Failed to request {}: too many redirects", server.url("/file")));
  // The first request plus ten followed redirects make eleven. The eleventh reply is a redirect
  // too, and that one is refused instead of followed.
  EXPECT_EQ(server.requests().size(), 11u);
  EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{});
}

// The helper programs install as the page installs them, from a service whose list and
// archive each answer first with a redirect that carries a page.
TEST(download, helpers_install_behind_redirects_that_carry_a_body) {
  test::StandinEnvironment standin({}, true);
  // Queues a single redirect for the list's address. The first request takes it and the one that
  // follows it gets the real list, which is why two requests for this path are expected at the
  // end.
  standin.service().push_reply("/front-api/check_libs_v2",
                               standin::Reply{302,
                                              {{"Location", "/front-api/check_libs_v2?beta=0"},
                                               {"Content-Type", "text/html"}},
                                              "<html><body>Moved</body></html>",
                                              std::nullopt});
  test::TempDir dir;
  std::filesystem::path work = dir.path() / "work";
  test::FakeAppHandle app(work);

  auto list = *test::call_command(command_table(), app, "check_libs_update", json::object());
  ASSERT_TRUE(list.ok) << list.value;
  std::string url = list.value["data"]["libs"][0]["downloadUrl"];
  // Makes sure that the listed address is the one that redirects; without this the test could pass
  // on an archive served directly.
  EXPECT_NE(url.find("/moved/"), std::string::npos) << url;
  auto archive = work / "tmp" / "ffmpeg-linux.zip";
  // The folder is made here because a download does not create missing folders: it fails with "No
  // such file or directory".
  std::filesystem::create_directories(archive.parent_path());
  auto downloaded = download(app, url, archive.string());
  ASSERT_TRUE(downloaded.ok) << downloaded.value;
  auto unzipped = *test::call_command(command_table(), app, "unzip_file",
                                      json{{"zipPath", archive.string()}, {"destDir", work}});
  ASSERT_TRUE(unzipped.ok) << unzipped.value;

  for (const char* program : {"ffmpeg", "ffprobe", "ffplay"}) {
    SCOPED_TRACE(program);
    // The expected bytes come from the programs installed under /usr/bin, so an archive damaged on
    // the way, or a redirect's page saved in its place, would differ.
    EXPECT_EQ(test::read_file_text(work / "ffmpeg/bin" / program),
              test::read_file_text(std::filesystem::path("/usr/bin") / program));
  }
  // Looks the program up as the application does, which ties the unpacked folder layout to the
  // place where binaries are searched for.
  EXPECT_TRUE(resolve_binary(app, "ffmpeg").ok());
  EXPECT_EQ(standin.service().requests_for("/front-api/check_libs_v2").size(), 2u);
  EXPECT_EQ(standin.service().requests_for("/moved/downloads/ffmpeg-linux.zip").size(), 1u);
}

// The finished file takes the place of the link itself and is not written through it, so the file
// the link points to keeps its text. When the download fails, the link must still be there,
// because the path is not touched before the body is complete.
TEST(download, a_link_at_the_path_is_replaced_and_its_target_untouched) {
  test::ScriptServer server([](const test::RecordedRequest& request) {
    return request.target == "/file" ? test::whole_reply(200, "downloaded")
                                     : test::whole_reply(404, "");
  });
  struct Case {
    // Serves both as the label of the case and as the path requested from the server.
    std::string name;
    bool ok;
  } cases[] = {{"/file", true}, {"/missing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::FakeAppHandle app;
    auto target = dir.path() / "elsewhere.txt";
    std::ofstream(target) << "precious";
    auto link = dir.path() / "out.zip";
    std::filesystem::create_symlink(target, link);

    auto answer = download(app, server.url(c.name), link.string());

    EXPECT_EQ(answer.ok, c.ok) << answer.value;
    EXPECT_EQ(test::read_file_text(target), "precious");
    if (c.ok) {
      EXPECT_FALSE(std::filesystem::is_symlink(link));
      EXPECT_EQ(test::read_file_text(link), "downloaded");
    } else {
      EXPECT_TRUE(std::filesystem::is_symlink(link));
    }
    EXPECT_EQ(test::folder_names(dir.path()),
              (std::vector<std::string>{"elsewhere.txt", "out.zip"}));
  }
}

// The body is over before the first 100 ms have passed, so no progress event is due, yet the
// finished event is still sent. With nothing received, both the rate and the percentage must be
// plain zeros and not the result of a division by zero. An empty file is created all the same.
TEST(download, a_quick_body_sends_only_the_finished_event) {
  test::ScriptServer server(
      [](const test::RecordedRequest&) { return test::whole_reply(200, ""); });
  test::TempDir dir;
  test::FakeAppHandle app;
  ASSERT_TRUE(download(app, server.url("/empty"), (dir.path() / "f").string()).ok);
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, kDownloadFinishedEvent);
  EXPECT_EQ(
      events[0].second,
      json({{"filesize", 0}, {"transfered", 0}, {"transfer_rate", 0.0}, {"percentage", 0.0}}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "f"));
}

// Ten chunks of 100 bytes, each sent 40 ms after the last, spread the body over about 400 ms. That
// is long enough for progress events at the 100 ms pace, and short enough gaps that an event per
// chunk would break the spacing checked below.
TEST(download, progress_events_are_paced_by_100_ms) {
  constexpr int kChunks = 10;
  constexpr std::size_t kChunkSize = 100;
  test::ScriptServer server([](const test::RecordedRequest&) {
    ScriptedReply reply{{{0ms, test::reply_head(200, kChunks * kChunkSize)}}};
    for (int i = 0; i < kChunks; ++i) {
      reply.parts.push_back({40ms, std::string(kChunkSize, 'p')});
    }
    return reply;
  });
  test::TempDir dir;
  test::FakeAppHandle app;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(download(app, server.url("/slow"), (dir.path() / "slow").string()).ok);

  auto events = app.events();
  auto times = app.event_times();
  ASSERT_GE(events.size(), 2u) << "a 400 ms body reports progress at least once";
  EXPECT_EQ(events.back().first, kDownloadFinishedEvent);
  EXPECT_EQ(events.back().second["percentage"], 100.0);
  // The first event is measured from before the call, so it too must wait 100 ms and is not sent
  // as soon as the first bytes arrive.
  auto previous = started;
  std::uint64_t previous_bytes = 0;
  // Stops before the last event, the finished one, which is sent when the body ends and need not
  // keep the distance.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].first, kDownloadProgressEvent);
    EXPECT_GE(times[i] - previous, 100ms);
    auto bytes = events[i].second["transfered"].get<std::uint64_t>();
    EXPECT_GT(bytes, previous_bytes);
    EXPECT_EQ(events[i].second["filesize"], kChunks * kChunkSize);
    // The percentage is a whole number held in a double, as the integer division drops the
    // fraction: 300 of 1000 bytes give 30, and 255 would give 25.
    EXPECT_EQ(events[i].second["percentage"],
              static_cast<double>(bytes * 100 / (kChunks * kChunkSize)));
    EXPECT_GT(events[i].second["transfer_rate"].get<double>(), 0);
    previous = times[i];
    previous_bytes = bytes;
  }
}

TEST(download, failures_answer_their_text_and_leave_no_partial_file) {
  test::test_log_file();
  test::ScriptServer closed([](const test::RecordedRequest&) { return ScriptedReply{}; });
  const std::string refused_url = closed.url("/gone");
  // Started only to obtain an address and then destroyed, so that nothing listens on its port and
  // a connection is refused. The optional lets it end here, before the rows run.
  std::optional<test::ScriptServer> stopped(
      std::in_place, [](const test::RecordedRequest&) { return ScriptedReply{}; });
  const std::string unreachable = stopped->url("/x");
  stopped.reset();

  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string url;  // "" for the scripted server's /file
    bool missing_folder;
    std::string error_prefix;  // {url} and {path} stand for the call's arguments
    // False where the end of the text comes from a lower layer and may vary. Then only the start
    // is compared, and something must follow it, so that a failure never ends at a bare colon.
    bool exact;
  } cases[] = {
      {"not found", test::whole_reply(404, "no"), "", false,
       "Server returned 404 Not Found for {url}", true},
      {"status without a phrase", test::whole_reply(599, ""), "", false,
       "Server returned 599 <unknown status code> for {url}", true},
      {"body shorter than declared", ScriptedReply{{{0ms, test::reply_head(200, 10) + "12345"}}},
       "", false, "Incomplete download of {url}: 5 of 10 bytes", true},
      {"chunked body cut off",
       ScriptedReply{
           {{0ms, test::reply_head(200, std::nullopt, {{"Transfer-Encoding", "chunked"}}) +
                      chunked("abc")}}},
       "", false, "Failed to download {url}: ", false},
      {"missing folder", test::whole_reply(200, "data"), "", true,
       "Failed to create {path}: No such file or directory", true},
      {"address that does not parse",
       {},
       "not a url",
       false,
       "Failed to request not a url: ",
       false},
      {"scheme other than http",
       {},
       "ftp://127.0.0.1/file",
       false,
       "Failed to request ftp://127.0.0.1/file: unsupported scheme `ftp`",
       true},
      {"connection refused", {}, unreachable, false, "Failed to request {url}: ", false},
      {"redirect to another scheme",
       test::whole_reply(302, "", {{"Location", "file:///etc/passwd"}}), "", false,
       "Failed to request {url}: refused redirect to file:///etc/passwd", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptServer server([&](const test::RecordedRequest&) { return c.reply; });
    test::TempDir dir;
    test::FakeAppHandle app;
    std::filesystem::path path =
        c.missing_folder ? dir.path() / "no" / "out.zip" : dir.path() / "out.zip";
    if (!c.missing_folder) {
      std::ofstream(path) << "earlier";
    }
    std::string url = c.url.empty() ? server.url("/file") : c.url;

    auto answer = download(app, url, path.string());

    ASSERT_FALSE(answer.ok);
    std::string expected = c.error_prefix;
    // Replaces the first occurrence of each placeholder and skips one that the text lacks, such as
    // {url} in "Failed to create {path}: ...".
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"{url}", url}, {"{path}", path.string()}}) {
      if (auto at = expected.find(key); at != std::string::npos) {
        expected.replace(at, key.size(), value);
      }
    }
    std::string error = answer.value.get<std::string>();
    if (c.exact) {
      EXPECT_EQ(error, expected);
    } else {
      EXPECT_TRUE(error.starts_with(expected)) << error;
      EXPECT_GT(error.size(), expected.size()) << "the failure carries a description";
    }
    // Only the staged file goes: a file that stood at the path stays as it was.
    if (c.missing_folder) {
      EXPECT_FALSE(std::filesystem::exists(path));
    } else {
      EXPECT_EQ(test::read_file_text(path), "earlier");
      EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{"out.zip"});
    }
    // A failed download may have reported progress before it broke off, but it must not announce
    // that it finished.
    for (const auto& [event, payload] : app.events()) {
      EXPECT_NE(event, kDownloadFinishedEvent);
    }
    // The log line carries the same error text as the answer, after the address.
    EXPECT_NE(test::read_test_log().find(fmt::format("Download of {} failed: {}", url, error)),
              std::string::npos);
  }
}

TEST(download, a_failed_write_is_reported_and_the_file_removed) {
  test::ScriptServer server([](const test::RecordedRequest&) {
    return test::whole_reply(200, std::string(64 * 1024, 'w'));
  });
  test::TempDir dir;
  test::FakeAppHandle app;
  auto path = (dir.path() / "big").string();
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  // Going past the file size limit raises SIGXFSZ, which by default ends the process. Ignored, the
  // signal lets the write fail with EFBIG, which is the "File too large" expected below.
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // A limit of 16 KiB against a 64 KiB body makes a write fail partway through. Only the soft
  // limit is lowered, since a process without privileges could not raise the hard one again.
  small.rlim_cur = 16 * 1024;
  setrlimit(RLIMIT_FSIZE, &small);
  auto answer = download(app, server.url("/big"), path);
  // The limit and the signal's handling hold for the whole process, so both are restored before
  // the first assertion, which returns from the test if it fails.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, fmt::format("Failed to write {}: File too large", path));
  EXPECT_TRUE(test::folder_names(dir.path()).empty());
}

TEST(download, a_stalled_server_blocks_no_other_download) {
  // More stalled downloads than the async runtime has threads of either kind.
  const unsigned stalled_count = std::max(2u, std::thread::hardware_concurrency()) + 5;
  std::promise<void> all_stalled;
  std::atomic<unsigned> arrived{0};
  test::TempDir dir;
  test::FakeAppHandle app;
  std::vector<std::future<test::Answer>> stalled;
  // Declared outside the block because the running downloads hold it by reference and the last
  // checks use it after the server has gone.
  std::string stalled_url;
  {
    test::ScriptServer staller([&](const test::RecordedRequest&) {
      // Compared for equality, so exactly one request sets the promise; setting it a second time
      // would throw.
      if (++arrived == stalled_count) {
        all_stalled.set_value();
      }
      ScriptedReply reply{
          {{0ms, test::reply_head(200, std::nullopt, {{"Transfer-Encoding", "chunked"}}) +
                     chunked("begun")}}};
      reply.hold_open = true;
      return reply;
    });
    stalled_url = staller.url("/stall");
    for (unsigned i = 0; i < stalled_count; ++i) {
      auto path = (dir.path() / fmt::format("stalled{}", i)).string();
      // Each download gets a thread of its own, so the callers' waiting uses none of the runtime's
      // threads. The path is captured by copy because it changes with each turn of the loop.
      stalled.push_back(
          std::async(std::launch::async, [&, path] { return download(app, stalled_url, path); }));
    }
    // Waits until every stalled request has reached the server, so that the quick download below
    // really competes with all of them at once.
    all_stalled.get_future().wait();

    test::ScriptServer quick(
        [](const test::RecordedRequest&) { return test::whole_reply(200, "quick"); });
    auto answer = download(app, quick.url("/quick"), (dir.path() / "quick").string());
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(test::read_file_text(dir.path() / "quick"), "quick");
    for (auto& f : stalled) {
      // A timeout after no wait at all means that the download is still running, so the quick one
      // did not succeed merely because a stalled one had given up its place.
      EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
    }
  }
  // The stalled server has gone: each stalled body fails.
  for (auto& f : stalled) {
    auto answer = f.get();
    ASSERT_FALSE(answer.ok);
    EXPECT_TRUE(
        answer.value.get<std::string>().starts_with("Failed to download " + stalled_url + ": "))
        << answer.value;
  }
  EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{"quick"});
}

// Once the program is ending, a download that waits for more of its body stops and removes
// what it staged, and a download asked for then starts nothing.
TEST(download, ending_the_program_stops_downloads) {
  // Runs in a process of its own because ending the program affects the whole process: downloads
  // asked for afterwards are refused, which would fail the tests that come later.
  test::in_fresh_process([] {
    test::ScriptServer server([](const test::RecordedRequest&) {
      ScriptedReply reply{
          {{0ms, test::reply_head(200, std::uint64_t{1} << 20) + std::string(65536, 'x')}}};
      reply.hold_open = true;
      return reply;
    });
    test::TempDir dir;
    test::FakeAppHandle app;
    auto url = server.url("/package.zip");
    auto running = test::start_command(
        app, "download_file", json{{"url", url}, {"path", (dir.path() / "running.zip").string()}});
    // Waits until the staged file holds some bytes. Ending the program any earlier could catch the
    // download before its body, and the answer would then read "Failed to request" instead of
    // "Failed to download".
    ASSERT_TRUE(test::eventually([&] {
      auto names = test::folder_names(dir.path());
      return names.size() == 1 && std::filesystem::file_size(dir.path() / names[0]) > 0;
    }));
    EXPECT_TRUE(jobs_running());
    begin_program_end();
    auto stopped = test::answer_of(running);
    EXPECT_EQ(stopped.value, json("Failed to download " + url + ": cancelled"));
    // Checked only after the answer has arrived: a download counts as a running job until then,
    // and no longer.
    EXPECT_FALSE(jobs_running());
    auto refused = download(app, url, (dir.path() / "later.zip").string());
    EXPECT_EQ(refused.value, json("Failed to request " + url + ": cancelled"));
    EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{});
    // The refused download never reached the server; the one request recorded is that of the
    // download that was stopped.
    EXPECT_EQ(server.requests().size(), 1u);
  });
}

// A server that sends nothing more for the stall limit fails the download; one that keeps
// sending does not (the other tests). The rows run at once, so the test takes one stall's
// length.
TEST(download, a_server_that_stops_sending_fails_the_download) {
  // Two seconds is well below the 5 s between the bytes of the last row. That row therefore fails
  // in its first gap: the limit applies to each silence, not to the transfer as a whole.
  constexpr DownloadLimits kLimits{.stall = 2s};
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string error_start;  // {url} stands for the address
  } cases[] = {
      {"no reply head", ScriptedReply{{}, true}, "Failed to request {url}: "},
      {"a head and then nothing", ScriptedReply{{{0ms, test::reply_head(200, 1000)}}, true},
       "Failed to download {url}: "},
      {"one byte every 5 s",
       ScriptedReply{{{0ms, test::reply_head(200, 1000) + "x"},
                      {5s, "x", 1},
                      {5s, "x", 1},
                      {5s, "x", 1},
                      {5s, "x", 1}},
                     true},
       "Failed to download {url}: "},
  };
  test::TempDir dir;
  test::FakeAppHandle app;
  // Declared before the futures, so that if an assertion ends the test early, the futures are
  // destroyed first and wait for their downloads while the servers still exist.
  std::vector<std::unique_ptr<test::ScriptServer>> servers;
  std::vector<std::future<Status>> answers;
  for (auto& c : cases) {
    servers.push_back(std::make_unique<test::ScriptServer>(
        [reply = c.reply](const test::RecordedRequest&) { return reply; }));
    // The address and path are worked out here, before the thread starts, and kept as copies; read
    // later inside the thread, `servers.back()` could already be the next row's server.
    answers.push_back(std::async(std::launch::async, [&, url = servers.back()->url("/file"),
                                                      path = (dir.path() / c.name).string()] {
      return download_to_file(app, url, path, kLimits);
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Status answer = answers[i].get();
    ASSERT_FALSE(answer.ok());
    std::string expected = cases[i].error_start;
    // 5 is the length of "{url}".
    expected.replace(expected.find("{url}"), 5, servers[i]->url("/file"));
    EXPECT_TRUE(answer.error().starts_with(expected)) << answer.error();
  }
  EXPECT_TRUE(test::folder_names(dir.path()).empty());
}

// A body past the bound is refused: at its head when it declares more, as soon as it passes
// the bound when it declares nothing. The staged file goes; what stood at the path stays.
TEST(download, a_body_past_the_bound_is_refused_and_nothing_kept) {
  constexpr std::uint64_t kBound = 64 * 1024;
  // 64 MiB, a thousand times the bound and far more than socket buffers take in, so a server that
  // got rid of half of it must have had a reader that went on past the bound.
  constexpr std::uint64_t kLong = std::uint64_t{64} << 20;
  struct Case {
    std::string name;
    ScriptedReply reply;
    bool ok;
  } cases[] = {
      // The head's length alone refuses it: the body that follows never ends.
      {"a declared length past the bound",
       ScriptedReply{{{0ms, test::reply_head(200, kBound + 1) + "begun"}}, true}, false},
      {"a long body without a declared length", test::big_reply(kLong, false), false},
      {"a declared length of exactly the bound", test::big_reply(kBound, true), true},
      {"a body of exactly the bound", test::big_reply(kBound, false), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptServer server([&](const test::RecordedRequest&) { return c.reply; });
    test::TempDir dir;
    test::FakeAppHandle app;
    auto path = dir.path() / "out.zip";
    std::ofstream(path) << "earlier";
    std::string url = server.url("/file");

    Status answer =
        download_to_file(app, url, path.string(), DownloadLimits{.max_bytes = kBound, .stall = 5s});

    // Holds for both outcomes: a success renames the staged file over the old one, and a refusal
    // removes it.
    EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{"out.zip"});
    if (c.ok) {
      EXPECT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(std::filesystem::file_size(path), kBound);
      continue;
    }
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(),
              fmt::format("Failed to download {}: the body exceeds {} bytes", url, kBound));
    EXPECT_EQ(test::read_file_text(path), "earlier");
    EXPECT_LT(server.bytes_sent(), kLong / 2) << "the download stopped at the bound";
  }
}

// The command's own bound: a declared 1 GiB is refused at the head.
TEST(download, the_command_refuses_a_declared_gigabyte_at_the_head) {
  test::ScriptServer server([](const test::RecordedRequest&) {
    // After the head come only five bytes, so a download that overlooked the declared length would
    // wait for the rest and could not give the answer expected here.
    return ScriptedReply{{{0ms, test::reply_head(200, std::uint64_t{1} << 30) + "begun"}}, true};
  });
  test::TempDir dir;
  test::FakeAppHandle app;
  std::string url = server.url("/big.zip");
  auto answer = download(app, url, (dir.path() / "big.zip").string());
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, fmt::format("Failed to download {}: the body exceeds {} bytes", url,
                                      kMaxDownloadBytes));
  EXPECT_TRUE(test::folder_names(dir.path()).empty());
}

// Names up to the system's limit, also in characters of several bytes.
TEST(download, any_target_name_the_system_allows_is_written) {
  std::string two_bytes;
  // 127 characters of two bytes make 254 bytes, just within the 255 that a file name may have. The
  // limit counts bytes, so shortening such a name must not split a character.
  for (int i = 0; i < 127; ++i) {
    two_bytes += "\u00e9";
  }
  // The staged file's name adds characters of its own to the target's, so beside the longest of
  // these names it has to be cut to stay within the limit.
  const std::string names[] = {"a", std::string(232, 'n'), std::string(250, 'n'),
                               std::string(255, 'n'), two_bytes};
  test::ScriptServer server(
      [](const test::RecordedRequest&) { return test::whole_reply(200, "named"); });
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    test::TempDir dir;
    test::FakeAppHandle app;
    auto answer = download(app, server.url("/file"), (dir.path() / name).string());
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(test::read_file_text(dir.path() / name), "named");
    EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{name});
  }
}

// The stand-in's download scenarios over HTTPS.
TEST(download, stand_in_scenarios) {
  test::test_log_file();
  struct Case {
    std::string path;
    std::string error;  // "" for success; {url} stands for the address
    bool exact;
  } cases[] = {
      {"/downloads/ffmpeg-linux.zip", "", true},
      {"/downloads/short", "Incomplete download of {url}: 400 of 1000 bytes", true},
      {"/downloads/missing", "Server returned 404 Not Found for {url}", true},
      {"/downloads/to-http",
       "Failed to request {url}: refused redirect from https to http: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    test::StandinEnvironment standin;
    test::TempDir dir;
    test::FakeAppHandle app;
    auto path = dir.path() / "ffmpeg.zip";
    std::string url = standin.service().base_url() + c.path;
    auto answer = download(app, url, path.string());
    if (c.error.empty()) {
      ASSERT_TRUE(answer.ok) << answer.value;
      // "PK" is how a zip archive begins, so the file holds the archive and not an error page.
      EXPECT_TRUE(test::read_file_text(path).starts_with("PK"));
      EXPECT_EQ(app.events().back().second["transfered"], std::filesystem::file_size(path));
      continue;
    }
    ASSERT_FALSE(answer.ok);
    std::string expected = c.error;
    expected.replace(expected.find("{url}"), 5, url);
    std::string error = answer.value.get<std::string>();
    EXPECT_TRUE(c.exact ? error == expected : error.starts_with(expected)) << error;
    // No file stood at the path beforehand, so a failure must leave none there.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // Nothing is fetched from the http address of the refused redirect.
  test::StandinEnvironment standin;
  test::FakeAppHandle app;
  test::TempDir dir;
  ASSERT_FALSE(download(app, standin.service().base_url() + "/downloads/to-http",
                        (dir.path() / "f").string())
                   .ok);
  // Only the request for /downloads/to-http is recorded; the redirect is refused before another
  // one is made.
  EXPECT_EQ(standin.service().requests().size(), 1u);
}

TEST(download, a_stalled_stand_in_download_fails_once_the_service_goes) {
  // Held in an optional so that the service can be destroyed while the download is still running.
  std::optional<test::StandinEnvironment> standin(std::in_place);
  test::TempDir dir;
  test::FakeAppHandle app;
  auto path = (dir.path() / "stalled.zip").string();
  std::string url = standin->service().base_url() + "/downloads/stalled";
  auto pending = std::async(std::launch::async, [&] { return download(app, url, path); });
  // Taking the service down before the request arrives would test a failed connection instead of a
  // broken body.
  while (standin->service().requests_for("/downloads/stalled").empty()) {
    std::this_thread::yield();
  }
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  standin.reset();
  auto answer = pending.get();
  ASSERT_FALSE(answer.ok);
  // The reply declared its length, so a connection that ends early is reported with the bytes
  // counted, 100 of 1000. The stalled chunked bodies of the earlier test have no total to compare
  // with and fail as "Failed to download".
  EXPECT_EQ(answer.value, "Incomplete download of " + url + ": 100 of 1000 bytes");
  EXPECT_TRUE(test::folder_names(dir.path()).empty());
}

}  // namespace
}  // namespace zc
