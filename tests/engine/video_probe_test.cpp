#include "engine/video_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async_runtime.h"
#include "base/json_text.h"
#include "dispatcher.h"
#include "engine/ffmpeg_batch.h"
#include "support/call_helpers.h"
#include "support/eventually.h"
#include "support/fake_app_handle.h"
#include "support/fresh_process.h"
#include "support/helper_programs.h"
#include "support/media_fixtures.h"
#include "support/peak_memory.h"
#include "support/pending_call.h"
#include "support/process_state.h"
#include "support/run_on_runtime.h"
#include "support/test_log.h"

namespace zc {
namespace {

using namespace std::chrono_literals;

class video_probe : public ::testing::Test {
 protected:
  json probe(const std::filesystem::path& file, const std::string& name = "clip") {
    auto answer = test::call_command(command_table(), app_, "probe_video",
                                     json{{"filePath", file.string()}, {"fileName", name}});
    EXPECT_TRUE(answer && answer->ok);
    return answer ? answer->value : json();
  }
  std::filesystem::path media(std::string_view name) const { return helpers_.work_dir() / name; }

  test::HelperPrograms helpers_;
  test::FakeAppHandle app_{helpers_.work_dir()};
  test::LogCapture log_;
};

TEST_F(video_probe, frame_rate_of_the_first_video_stream) {
  auto video = [](json rate) {
    json stream = {{"codec_type", "video"}};
    if (!rate.is_null()) {
      stream["avg_frame_rate"] = rate;
    }
    return stream;
  };
  struct Case {
    std::string name;
    json streams;
    std::optional<std::uint32_t> fps;
  } cases[] = {
      {"NTSC", json::array({video("30000/1001")}), 30},
      {"whole", json::array({video("25/1")}), 25},
      {"zero is written", json::array({video("0/1")}), 0},
      {"half rounds away from zero", json::array({video("5/2")}), 3},
      {"negative", json::array({video("-30/1")}), 0},
      {"too large", json::array({video("1e10/1")}), 4294967295u},
      {"exponent and sign", json::array({video("+2.4e1/1.0")}), 24},
      {"zero denominator", json::array({video("0/0")}), std::nullopt},
      {"no slash", json::array({video("25")}), std::nullopt},
      {"two slashes", json::array({video("50/2/1")}), std::nullopt},
      {"blank", json::array({video(" 25/1")}), std::nullopt},
      {"not a number", json::array({video("x/1")}), std::nullopt},
      {"not a text", json::array({video(25)}), std::nullopt},
      {"audio first",
       json::array({{{"codec_type", "audio"}, {"avg_frame_rate", "0/0"}}, video("24/1")}), 24},
      {"streams without a type are passed over",
       json::array({{{"avg_frame_rate", "1/1"}}, {{"codec_type", 5}}, video("24/1")}), 24},
      {"only the first video stream counts", json::array({video(nullptr), video("24/1")}),
       std::nullopt},
      {"no video stream", json::array({{{"codec_type", "audio"}}}), std::nullopt},
      {"not a list", json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_video_fps(c.streams), c.fps);
  }
}

TEST_F(video_probe, real_files) {
  helpers_.link_system("ffprobe");
  auto clip = media("clip ü ñ 1.mp4");
  test::make_clip(clip, 1);
  auto sound = media("tone.m4a");
  test::make_media(sound, {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"});
  auto text = media("notes.mp4");
  std::ofstream(text) << "not a video\n";

  json answer = probe(clip, "clip ü ñ 1.mp4");
  EXPECT_EQ(answer["name"], "clip ü ñ 1.mp4");
  EXPECT_EQ(answer["path"], clip.string());
  EXPECT_EQ(answer["corrupted"], false);
  EXPECT_EQ(answer["error_message"], "");
  EXPECT_EQ(answer["fps"], 25);
  EXPECT_EQ(answer["format"]["format_name"], "mov,mp4,m4a,3gp,3g2,mj2");
  ASSERT_EQ(answer["streams"].size(), 2u);
  EXPECT_EQ(answer["streams"][0]["codec_type"], "video");
  EXPECT_EQ(answer["streams"][0]["coded_width"], 160);

  answer = probe(sound);
  EXPECT_EQ(answer["corrupted"], false);
  EXPECT_TRUE(answer.contains("format"));
  ASSERT_EQ(answer["streams"].size(), 1u);
  EXPECT_EQ(answer["streams"][0]["codec_type"], "audio");
  EXPECT_FALSE(answer.contains("fps"));

  answer = probe(text);
  EXPECT_EQ(answer, (json{{"name", "clip"},
                          {"path", text.string()},
                          {"corrupted", true},
                          {"error_message", "Failed to read video file"}}));

  EXPECT_NE(log_.text().find("Probing video with ffprobe: " + clip.string() + "\n"),
            std::string::npos);
}

TEST_F(video_probe, missing_ffprobe) {
  json answer = probe(media("a.mp4"));
  EXPECT_EQ(answer,
            (json{{"name", "clip"},
                  {"path", media("a.mp4").string()},
                  {"corrupted", true},
                  {"error_message", fmt::format("ffprobe binary not found at: {}",
                                                (helpers_.bin_dir() / "ffprobe").string())}}));
  EXPECT_EQ(log_.text().find("Probing video with ffprobe: " + media("a.mp4").string()),
            std::string::npos);
}

// A scripted ffprobe for the answers that a real one gives only rarely.
TEST_F(video_probe, unusual_answers) {
  struct Case {
    std::string name, script;
    json expected;  // beside name and path
  } cases[] = {
      {"no streams",
       R"(echo '{"format": {"duration": "1.5"}}')",
       {{"corrupted", false}, {"error_message", ""}, {"format", {{"duration", "1.5"}}}}},
      {"not an object", "echo '[1]'", {{"corrupted", false}, {"error_message", ""}}},
      {"no video stream",
       R"(echo '{"streams": [{"codec_type": "audio"}]}')",
       {{"corrupted", false},
        {"error_message", ""},
        {"streams", json::array({{{"codec_type", "audio"}}})}}},
      {"empty output",
       "exit 0",
       {{"corrupted", true},
        {"error_message", "Failed to parse ffprobe output: " +
                              parse_json_document("", DuplicateKeys::last_wins).error()}}},
      {"error output",
       R"(printf 'bad\n\377 file\n' >&2; exit 1)",
       {{"corrupted", true}, {"error_message", "bad\n\xEF\xBF\xBD file\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    helpers_.write_script("ffprobe", c.script + "\n");
    json expected = {{"name", "clip"}, {"path", media("a.mp4").string()}};
    expected.update(c.expected);
    EXPECT_EQ(probe(media("a.mp4")), expected);
  }
}

// A path that is not a regular file, such as a FIFO that would hold ffprobe without end, is
// answered as corrupted without running ffprobe.
TEST_F(video_probe, a_path_that_is_not_a_regular_file) {
  helpers_.write_script("ffprobe", R"(echo run >> "$(dirname "$0")/calls.log"
echo '{}'
)");
  auto fifo = media("stream.mp4");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto folder = media("folder.mp4");
  std::filesystem::create_directory(folder);
  for (const auto& path : {fifo, folder}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(probe(path), (json{{"name", "clip"},
                                 {"path", path.string()},
                                 {"corrupted", true},
                                 {"error_message", "Failed to read video file"}}));
  }
  EXPECT_FALSE(std::filesystem::exists(helpers_.bin_dir() / "calls.log"));
}

// What ffprobe leaves running when it ends cannot hold the probe: a process left in its group
// is ended with it, one that left the group holds the outputs only for a while.
TEST_F(video_probe, what_ffprobe_leaves_behind_cannot_hold_the_probe) {
  std::ofstream(media("a.mp4")) << "video";
  struct Row {
    std::string name;
    std::string start;
    bool ended;  // whether the process is ended with ffprobe
  } rows[] = {
      {"in its group", "( trap '' TERM HUP INT; exec /bin/sleep 100000 ) &", true},
      {"outside its group", "setsid /bin/sleep 100000 &", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto pid_file = helpers_.bin_dir() / "left.pid";
    std::filesystem::remove(pid_file);
    helpers_.write_script("ffprobe", row.start + R"(
echo $! > "$(dirname "$0")/left.tmp" && mv "$(dirname "$0")/left.tmp" "$(dirname "$0")/left.pid"
echo '{"format": {}}'
)");
    auto future = boost::asio::co_spawn(runtime::io(), run_ffprobe(media("a.mp4").string(), "clip"),
                                        boost::asio::use_future);
    bool answered = future.wait_for(120s) == std::future_status::ready;
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(pid_file); }));
    pid_t left = std::stoi(test::read_file_text(pid_file));
    bool ended = row.ended && test::eventually([&] { return test::process_ended(left); });
    ::kill(left, SIGKILL);
    ProbeResult result = future.get();
    EXPECT_TRUE(answered) << "the probe did not answer";
    EXPECT_FALSE(result.corrupted) << result.error_message;
    EXPECT_TRUE(result.format.has_value());
    if (row.ended) {
      EXPECT_TRUE(ended) << "the process outlived ffprobe";
    }
  }
}

// A "video" that is an HLS playlist whose segment is a FIFO holds the real ffprobe without end.
std::filesystem::path make_playlist_of_a_fifo(const std::filesystem::path& folder) {
  EXPECT_EQ(::mkfifo((folder / "segment.ts").c_str(), 0600), 0);
  auto video = folder / "video.mp4";
  std::ofstream(video) << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nsegment.ts\n"
                          "#EXT-X-ENDLIST\n";
  return video;
}

// The probe's time bound counts only the time in which ffprobe reads nothing: a slow read goes
// on, while a playlist whose segment is a FIFO without a writer ends as damaged.
TEST_F(video_probe, only_a_probe_that_reads_nothing_for_its_bound_marks_the_file_damaged) {
  constexpr auto kWindow = 2s;
  struct Row {
    std::string name;
    bool scripted;  // else the real ffprobe on a FIFO playlist
    bool corrupted;
  } rows[] = {
      {"a FIFO that is never written", false, true},
      // 25 lines, one every 0.2 s, read by the shell itself: far longer than the bound in all.
      {"a slow read", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::path video;
    if (row.scripted) {
      video = media("slow.mp4");
      std::ofstream lines(video);
      for (int line = 0; line < 25; ++line) {
        lines << "line\n";
      }
      helpers_.write_script("ffprobe", R"(for a; do file=${a#file:}; done
exec 3< "$file"
while read -r line <&3; do sleep 0.2; done
echo '{"format": {}}'
)");
    } else {
      helpers_.link_system("ffprobe");
      video = make_playlist_of_a_fifo(helpers_.work_dir());
    }
    ProbeResult result = test::run_on_runtime(
        run_ffprobe(video.string(), "video.mp4", kMaxProbeOutput, {}, kWindow));
    EXPECT_EQ(result.corrupted, row.corrupted) << result.error_message;
    EXPECT_EQ(result.error_message, row.corrupted ? "Error executing ffprobe: timed out" : "");
  }
}

// A writer's end of the FIFO, which opens only while a reader has it open (or waits in its
// open); -1 before. It blocks on writes.
int writer_of(const std::filesystem::path& fifo) {
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFL, 0);
  }
  return fd;
}

// Writes the bytes for as long as the reader reads.
void write_all(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) {
      return;
    }
    at += static_cast<std::size_t>(n);
  }
}

// A stop ends the work of the batch only: a probe of an imported file goes on and reads its
// file. The program's end ends it, and it is not answered as a damaged file.
TEST_F(video_probe, a_stop_leaves_a_probe_alone_and_the_program_end_ends_it) {
  auto segment = media("segment.mpegts");
  test::make_media(segment, {"-f", "lavfi", "-i", "testsrc=duration=1:size=160x120:rate=25", "-c:v",
                             "mpeg2video", "-f", "mpegts"});
  for (bool program_end : {false, true}) {
    SCOPED_TRACE(program_end ? "the program's end" : "a stop");
    test::in_fresh_process([&] {
      // The probe may close the FIFO before it has read it all.
      ::signal(SIGPIPE, SIG_IGN);
      helpers_.link_system("ffprobe");
      auto video = make_playlist_of_a_fifo(helpers_.work_dir());
      auto fifo = helpers_.work_dir() / "segment.ts";
      auto future = test::start_command(
          app_, "probe_video", json{{"filePath", video.string()}, {"fileName", "video.mp4"}});
      int writer = -1;
      ASSERT_TRUE(test::eventually([&] { return (writer = writer_of(fifo)) >= 0; }));
      if (program_end) {
        end_all_work(app_);
      } else {
        ASSERT_TRUE(stop_ffmpeg(app_).ok());
        write_all(writer, test::read_file_text(segment));
      }
      // Well below the bound of a probe that reads nothing.
      bool answered = future.wait_for(kProbeLimit / 2) == std::future_status::ready;
      ::close(writer);
      EXPECT_TRUE(answered) << "the probe was not ended";
      auto answer = test::answer_of(future);
      if (program_end) {
        EXPECT_FALSE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, json("probe_video: the program is ending"));
      } else {
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value["corrupted"], false) << answer.value;
        EXPECT_EQ(answer.value["format"]["format_name"], "hls") << answer.value;
      }
    });
  }
}

// Each output of ffprobe is read up to a bound: an answer past it marks the file damaged, and
// an ffprobe that would write without end is ended.
TEST_F(video_probe, an_output_past_the_bound_marks_the_file_damaged) {
  constexpr std::size_t kBound = 64 * 1024;
  const std::string past =
      fmt::format("Error executing ffprobe: the output exceeds {} bytes", kBound);
  const std::string pid_file = (helpers_.bin_dir() / "pid").string();
  struct Case {
    std::string name, script;
    std::string error;  // empty: the answer is read
  } cases[] = {
      // 13 bytes of JSON, then blanks.
      {"an answer of the bound", R"(printf '{"format":{}}'; head -c 65523 /dev/zero | tr '\0' ' ')",
       ""},
      {"an answer past the bound",
       R"(printf '{"format":{}}'; head -c 65524 /dev/zero | tr '\0' ' ')", past},
      {"an error output past the bound", "head -c 65537 /dev/zero | tr '\\0' e >&2; exit 1", past},
      {"an answer without end", "echo $$ > '" + pid_file + "'; exec yes '{}'", past},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    helpers_.write_script("ffprobe", c.script + "\n");
    ProbeResult result = test::run_on_runtime(run_ffprobe(media("a.mp4").string(), "clip", kBound));
    EXPECT_EQ(result.corrupted, !c.error.empty());
    EXPECT_TRUE(result.error_message == c.error) << result.error_message.substr(0, 100);
    EXPECT_EQ(result.format.has_value(), c.error.empty());
  }
  // The endless ffprobe has been ended and reaped.
  pid_t pid = std::stoi(test::read_file_text(pid_file));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // The command's own bound.
  helpers_.write_script("ffprobe", "head -c 16777217 /dev/zero\n");
  EXPECT_EQ(probe(media("a.mp4"))["error_message"],
            fmt::format("Error executing ffprobe: the output exceeds {} bytes", kMaxProbeOutput));
}

// An answer of any size holds memory far below its size.
TEST_F(video_probe, a_huge_answer_holds_bounded_memory) {
  helpers_.write_script("ffprobe", "head -c 67108864 /dev/zero\n");
  test::reset_peak_memory();
  std::uint64_t before = test::peak_memory();
  ProbeResult result = test::run_on_runtime(run_ffprobe(media("a.mp4").string(), "clip", 1 << 20));
  std::uint64_t growth = test::peak_memory() - before;
  EXPECT_TRUE(result.corrupted);
  // Far below the answer, with room for a checked build's shadow memory.
  EXPECT_LT(growth, std::uint64_t{48} << 20);
}

TEST_F(video_probe, arguments_and_start_failure) {
  helpers_.write_script("ffprobe", R"(printf '%s\n' "$@" > "$(dirname "$0")/args.txt"
echo '{}'
)");
  // A path that is not absolute reaches ffprobe as a file, never as an option or a protocol.
  struct Case {
    std::string path;
    std::string arg;
  };
  const std::string quoted = media("two words 'quoted'.mp4").string();
  for (const Case& c : std::vector<Case>{{quoted, quoted},
                                         {"concat:a.mp4|b.mp4", "file:concat:a.mp4|b.mp4"},
                                         {"-", "file:-"},
                                         {"-version", "file:-version"},
                                         {"clip.mp4", "file:clip.mp4"}}) {
    EXPECT_EQ(probe(c.path)["corrupted"], false) << c.path;
    EXPECT_EQ(test::read_file_text(helpers_.bin_dir() / "args.txt"),
              "-v\nquiet\n-print_format\njson\n-show_format\n-show_streams\n" + c.arg + "\n")
        << c.path;
  }
  auto file = media("two words 'quoted'.mp4");

  std::filesystem::permissions(helpers_.bin_dir() / "ffprobe", std::filesystem::perms::owner_read);
  helpers_.use_only_helper_folder();
  json answer = probe(file);
  EXPECT_EQ(answer["corrupted"], true);
  EXPECT_EQ(answer["error_message"], "Error executing ffprobe: Permission denied");
}

}  // namespace
}  // namespace zc
