/*
 * Tests how ffmpeg's two output streams are read: progress lines become positions and then
 * throttled fractions, and error output is searched for write failures and kept in bounded form.
 * Lines are cut from pieces of any size by a splitter that carries an unfinished line from one
 * piece to the next, while the error output keeps only its two ends. Most of the checks are tables
 * of plain strings, with times passed in as values, so no clock has to advance. One test runs a
 * shell to read a real pipe, and another gives a long line a time limit.
 */
#include "engine/ffmpeg_progress.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>

#include <fmt/format.h>

#include "base/utf8_text.h"
#include "engine/ffmpeg_runner.h"
#include "platform/process.h"
#include "support/run_on_runtime.h"

namespace zc {
namespace {

using namespace std::chrono_literals;

// Both keys carry microseconds, even the one ending in ms. The key must match from the line's
// first byte, while blanks around the value are dropped. One sign is allowed, and the number must
// fit in 64 signed bits: 9223372036854775807 is read, one more is refused.
TEST(ffmpeg_progress, position_lines) {
  struct Case {
    std::string line;
    std::optional<std::int64_t> micros;
  } cases[] = {
      {"out_time_us=2500000", 2500000},
      {"out_time_ms=2500000", 2500000},
      {"out_time_us= \t42 ", 42},
      {"out_time_us=-5", -5},
      {"out_time_us=+5", 5},
      {"out_time_us=9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"out_time_us=-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"out_time_us=9223372036854775808", std::nullopt},
      {"out_time_us=N/A", std::nullopt},
      {"out_time_us=+", std::nullopt},
      {"out_time_us=-", std::nullopt},
      {"out_time_us=+-5", std::nullopt},
      {"out_time_us=1.5", std::nullopt},
      {"out_time_us=", std::nullopt},
      {"out_time_us=1=2", std::nullopt},
      {" out_time_us=1", std::nullopt},
      {"out_time_us =1", std::nullopt},
      {"out_time=00:00:01.000000", std::nullopt},
      {"frame=12", std::nullopt},
      {"out_time_us", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_out_time_us(c.line), c.micros);
  }
}

// The end is reported once, whatever the interval; nothing follows it.
TEST(ffmpeg_progress, throttle_reports_at_most_every_300ms_and_always_the_end) {
  // One line given to the throttle at a time counted from its start; an empty progress means that
  // nothing may be reported for it.
  struct Step {
    std::string line;
    std::chrono::milliseconds at;
    std::optional<double> progress;
  };
  struct Case {
    std::string name;
    // The expected length of the output in microseconds. With 0 there is nothing to divide by, so
    // positions report nothing and only the end does.
    double total_us;
    // Steps run in order on one throttle, as each answer depends on the last report. In the first
    // case 2500000 of 5000000 gives 0.5; the position at 299 ms is too early, and the one at 300
    // ms gives 0.6. Positions outside the output are clamped: -1 gives 0.0 and 9000000 gives 1.0.
    // The end passes only 1 ms after a report.
    std::vector<Step> steps;
  } cases[] = {
      {"5 s of output",
       5e6,
       {
           {"out_time_us=2500000", 0ms, 0.5},  // the first position at once
           {"out_time_ms=3000000", 299ms, std::nullopt},
           {"out_time_us=3000000", 300ms, 0.6},
           {"frame=12", 1000ms, std::nullopt},
           {"progress=continue", 1000ms, std::nullopt},
           {"out_time_us=-1", 1000ms, 0.0},
           {"out_time_us=N/A", 2000ms, std::nullopt},
           {"out_time_us=9000000", 2000ms, 1.0},
           {" progress=end\t", 2001ms, 1.0},
       }},
      {"no output time",
       0,
       {
           {"out_time_us=1000", 0ms, std::nullopt},
           {"out_time_us=1000", 1000ms, std::nullopt},
           {"progress=end", 1001ms, 1.0},
       }},
      {"the end written again",
       5e6,
       {
           {"progress=end", 0ms, 1.0},
           {"progress=end", 0ms, std::nullopt},
           {"out_time_us=2500000", 1000ms, std::nullopt},
           {"progress=end", 2000ms, std::nullopt},
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = ProgressThrottle::Clock::now();
    ProgressThrottle throttle(c.total_us, start);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.line + " at " + std::to_string(step.at.count()) + " ms");
      // Comparing doubles exactly works here, because dividing two whole numbers rounds to the
      // same value as the literal, as in 3000000 / 5000000 and 0.6.
      EXPECT_EQ(throttle.on_line(step.line, start + step.at), step.progress);
    }
  }
}

// ffmpeg reports a failed end or close of its output in an unprefixed form (before 6.1) or
// after the component's prefix; the same words elsewhere in a line are no such report.
TEST(ffmpeg_progress, output_write_errors_in_either_form) {
  // A report counts only at the start of a line or directly after closed bracketed prefixes, of
  // which there may be several. A carriage return starts a new line too, since ffmpeg rewrites its
  // statistics line with it. An indented line is metadata, whatever its words.
  struct Row {
    std::string errors;
    std::optional<std::string> reason;
  } rows[] = {
      {"Error writing trailer of out.mp4: No space left on device\n", "No space left on device"},
      {"Error closing file out.mp4: Input/output error\n", "Input/output error"},
      {"[out#0/mp4 @ 0x55d0c8e0] Error writing trailer: No space left on device\n",
       "No space left on device"},
      {"frame=1\r[out#0/mp4 @ 0x55d0c8e0] Error closing file: Input/output error",
       "Input/output error"},
      {"[aist#0:1/aac @ 0x1] [dec:aac @ 0x2] Error writing trailer: Disk quota exceeded\n",
       "Disk quota exceeded"},
      {"Error writing trailer of /media/Clips: 2024/o0.mp4: No space left on device\n",
       "No space left on device"},
      {"[out#0/mp4 @ 0x55d0c8e0] video:1kB audio:0kB\n", std::nullopt},
      {"    title           : Error writing trailer of x: No space left on device\n", std::nullopt},
      {"[out#0/mp4 @ 0x1] muxing: Error writing trailer: x\n", std::nullopt},
      {"[unclosed Error writing trailer: x\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.errors);
    // The reason is what follows the last colon and blank. Cutting at an earlier one would go
    // wrong for /media/Clips: 2024/o0.mp4, whose folder name holds the same pair.
    EXPECT_EQ(output_write_error(row.errors), row.reason);
  }
}

// Every refusal by its file system of the output's open, write or close is the folder's,
// whatever the output's path holds; encoder and input errors, and other reasons, are not.
TEST(ffmpeg_progress, file_system_refusals_of_the_output) {
  // Holds a colon and a blank on purpose, as the reason has to be found behind them.
  const std::string out = "/media/Clips: 2024/o0.mp4";
  // Two things must hold for a reason to be expected: the line speaks of the output, and its
  // reason is one that a file system gives. "Invalid argument" fails the second even when the path
  // contains "No space left on device"; a refused input fails the first.
  struct Row {
    std::string errors;
    std::optional<std::string> reason;
  } rows[] = {
      // ffmpeg 5.1 under a file size limit of 0.
      {"Could not write header for output file #0 (incorrect codec parameters ?): File too "
       "large\nError initializing output stream 0:0 -- \nConversion failed!\n",
       "File too large"},
      {"[out#0/mp4 @ 0x1] Could not write header (incorrect codec parameters ?): Disk quota "
       "exceeded\n",
       "Disk quota exceeded"},
      {"av_interleaved_write_frame(): Input/output error\r", "Input/output error"},
      {"[vost#0:0/h264_nvenc @ 0x1] Error submitting a packet to the muxer: No space left on "
       "device\n[out#0/mp4 @ 0x2] Error muxing a packet\n",
       "No space left on device"},
      {"Error writing trailer of " + out + ": File too large\n", "File too large"},
      {"Error closing file " + out + ": Transport endpoint is not connected\n",
       "Transport endpoint is not connected"},
      {"[out#0/mp4 @ 0x1] Error closing file: Stale file handle", "Stale file handle"},
      {"av_interleaved_write_frame(): Read-only file system\n", "Read-only file system"},
      {"Error submitting a packet to the muxer: Permission denied\n", "Permission denied"},
      {"Error submitting a packet to the muxer: Operation not permitted\n",
       "Operation not permitted"},
      {"Error writing trailer of " + out + ": Software caused connection abort\n",
       "Software caused connection abort"},
      {"Error writing trailer of " + out + ": Connection timed out\n", "Connection timed out"},
      {"Error closing file " + out + ": Host is down\n", "Host is down"},
      // A failed open, as ffmpeg 6.1 and later report it and as 5.1 does.
      {"[out#0/mp4 @ 0x1] Error opening output " + out +
           ": Read-only file system\nError "
           "opening output file " +
           out + ".\nError opening output files: Read-only file system\n",
       "Read-only file system"},
      {out + ": Permission denied\n", "Permission denied"},
      // Not the output's file system.
      {"Error writing trailer of /media/No space left on device: x/o0.mp4: Invalid argument\n",
       std::nullopt},
      {"Could not write header for output file #0 (incorrect codec parameters ?): Invalid "
       "argument\n",
       std::nullopt},
      {"Error submitting a packet to the muxer: No such device\n", std::nullopt},
      {"Error opening output files: No such device or address\n", std::nullopt},
      {out + ".part: Permission denied\n", std::nullopt},
      {"/media/in.mp4: Permission denied\n", std::nullopt},
      {"[in#0 @ 0x1] Error opening input: Permission denied\nError opening input file "
       "/media/in.mp4.\nError opening input files: Permission denied\n",
       std::nullopt},
      {"Error while decoding stream #0:0: Input/output error\n", std::nullopt},
      {"[h264_nvenc @ 0x1] OpenEncodeSessionEx failed: out of memory (10)\n", std::nullopt},
      {"Failed to set value '/dev/dri/renderD128' for option 'vaapi_device': Input/output "
       "error\n",
       std::nullopt},
      {"    title           : av_interleaved_write_frame(): No space left on device\n",
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.errors);
    // The path is passed in because a failed open may name nothing but the file. It has to match
    // in full: the same path with ".part" added is another file.
    EXPECT_EQ(output_refusal(row.errors, out), row.reason);
  }
}

// The tail is at most max bytes long, and a cut that lands inside a character moves forward to the
// next one, so the result can be shorter than max but never longer.
TEST(ffmpeg_progress, tail_starts_at_a_character) {
  std::string e_acute = "\xC3\xA9";
  std::string smile = "\xF0\x9F\x98\x80";
  // Byte 1808 of 10,000 is the second byte of a two-byte character.
  std::string long_text = std::string(1807, 'a') + e_acute + std::string(10000 - 1809, 'b');
  // For the long text the cut is at 10000 - 8192 = 1808, a continuation byte, so the tail starts
  // at 1809 and has 8191 bytes. In "x", the four-byte character and "z", a maximum of 3 cuts at
  // byte 3, inside the character, and only "z" is left.
  struct Case {
    std::string name, text;
    std::size_t max;
    std::string tail;
  } cases[] = {
      {"short", "abc", 8192, "abc"},
      {"exactly the maximum", "abcd", 4, "abcd"},
      {"cut inside a character", long_text, 8192, std::string(8191, 'b')},
      {"cut before a character", "xy" + e_acute, 2, e_acute},
      {"cut in a four-byte character", "x" + smile + "z", 3, "z"},
      {"nothing", "abc", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tail_utf8(c.text, c.max), c.tail);
  }
}

TEST(ffmpeg_progress, error_output_is_read_lossily) {
  auto task = []() -> boost::asio::awaitable<std::string> {
    // The octal escapes write one byte that is never valid in UTF-8, 0xFF, and then the two bytes
    // of a valid character.
    auto child = platform::spawn_process("sh", {"-c", R"(printf 'a\377b\303\251' >&2)"},
                                         platform::OnDrop::kill_tree);
    // Read to the end before the wait: a child that fills the pipe could not exit while nobody
    // reads.
    ErrorOutput output = co_await read_stderr_to_end(child->stderr_pipe());
    (void)co_await child->wait();
    co_return output.log_text() + "|" + output.tail_text(8192);
  };
  // The bad byte becomes U+FFFD, the bytes EF BF BD, and the valid character stays. The literal is
  // split before each "b" because that letter would otherwise be taken as a further digit of the
  // hex escape.
  EXPECT_EQ(test::run_on_runtime(task()),
            "a\xEF\xBF\xBD"
            "b\xC3\xA9|a\xEF\xBF\xBD"
            "b\xC3\xA9");
}

// Lines arrive in pieces of any size; a line of megabytes arriving a byte at a time is searched
// once, not once per piece (which would take hours here).
TEST(ffmpeg_progress, lines_split_in_one_pass) {
  // Feeds the pieces in order and returns the lines as copies, since a view does not own its
  // bytes.
  auto split = [](const std::vector<std::string>& pieces) {
    std::vector<std::string> lines;
    LineSplitter splitter(kMaxProgressLine);
    for (const auto& piece : pieces) {
      splitter.feed(piece, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
      });
    }
    // What is left is a last line without "\n". Text that ends in "\n" leaves nothing, so no empty
    // line is added.
    if (auto rest = splitter.rest()) {
      lines.emplace_back(*rest);
    }
    return lines;
  };
  EXPECT_EQ(split({"a=1\r\nb", "=2\n", "\n", "last"}),
            (std::vector<std::string>{"a=1", "b=2", "", "last"}));
  // A "\r" is dropped only together with the "\n" after it, even when the two come in different
  // pieces; at the end of the output it stays part of the line.
  EXPECT_EQ(split({"\r", "\n", "x\r"}), (std::vector<std::string>{"", "x\r"}));

  // Runs on a thread of its own so that the wait below can give up after a minute.
  auto long_line = std::async(std::launch::async, [] {
    constexpr std::size_t kLength = 4 << 20;
    std::size_t seen = 0;
    // The bound equals the line's length, so the line just fits and is not dropped.
    LineSplitter splitter(kLength);
    const std::string byte = "x";
    for (std::size_t i = 0; i < kLength; ++i) {
      splitter.feed(byte, [&](std::string_view) { return true; });
    }
    // The first "\n" ends the long line, and the second ends a line of 13 bytes. The sum of both
    // lengths, 4194304 + 13, shows that neither was lost or cut.
    splitter.feed("\nout_time_us=1\n", [&](std::string_view line) {
      seen += line.size();
      return true;
    });
    return seen;
  });
  ASSERT_EQ(long_line.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(long_line.get(), (4u << 20) + 13);
}

// A line longer than the bound is dropped whole, however it arrives, and the lines after it are
// split as ever; the bound counts the bytes before the "\n".
TEST(ffmpeg_progress, lines_past_the_bound_are_dropped) {
  constexpr std::size_t kBound = 8;
  // Eight bytes fit, so "1234567" with its "\r" is kept, while "12345678" with one makes nine and
  // is dropped. In the pieces "12345", "6789", "0\nc" the bound is passed in the second piece; the
  // rest of that line is skipped up to its "\n", and "c" starts afresh.
  struct Row {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;  // with the last line that has no "\n"
  } rows[] = {
      {"lines of the bound", {"12345678\n", "1234567\r\n", "a\n"}, {"12345678", "1234567", "a"}},
      {"a longer line in one piece", {"123456789\nb\n"}, {"b"}},
      {"a carriage return counts", {"12345678\r\nb\n"}, {"b"}},
      {"a longer line in pieces", {"12345", "6789", "0\nc", "\n"}, {"c"}},
      {"a longer line ending a piece", {"123456789", "\n", "d\n"}, {"d"}},
      {"two longer lines in a row", {"123456789\n123456789", "123\ne"}, {"e"}},
      {"a longer last line", {"a\n", "123456789"}, {"a"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> lines;
    LineSplitter splitter(kBound);
    for (const auto& piece : row.pieces) {
      splitter.feed(piece, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
      });
    }
    // Also empty when the unfinished last line was longer than the bound, so no part of it
    // appears.
    if (auto rest = splitter.rest()) {
      lines.emplace_back(*rest);
    }
    EXPECT_EQ(lines, row.lines);
  }
}

// Of an error output of any length only its beginning and its end are kept: the answer's tail is
// exactly the end of the whole text, and the log text tells how much was left out.
TEST(ffmpeg_progress, error_output_keeps_its_ends) {
  const std::string smile = "\xF0\x9F\x98\x80";
  // The text is appended in pieces of this many bytes, the last one shorter, so that piece borders
  // fall in different places, inside characters too.
  struct Row {
    std::string name;
    std::string text;
    std::size_t piece;
  };
  std::string wide;
  // Mixes bad bytes, four-byte characters and lines of growing length, so that cuts meet all
  // three. The test for 7 comes first: 21 gives a bad byte, not a character.
  for (int i = 0; wide.size() < 300000; ++i) {
    wide += i % 7 == 0   ? std::string("\xFF")
            : i % 3 == 0 ? smile
                         : "line " + std::to_string(i) + "\n";
  }
  const Row rows[] = {
      {"short", "only\xFE this", 7},
      {"just above what is kept",
       std::string(ErrorOutput::kHeadBytes + ErrorOutput::kTailBytes + 5, 'y'), 4096},
      {"characters and bad bytes across every cut, in small pieces", wide, 333},
      {"in large pieces", wide, 100000},
      {"a four-byte character cut at the tail's start",
       std::string(70000, 'a') + smile + std::string(8190, 'b'), 65536},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ErrorOutput output;
    for (std::size_t at = 0; at < row.text.size(); at += row.piece) {
      output.append(std::string_view(row.text).substr(at, row.piece));
    }
    // The reference converts the whole text in one go; a character split between two appends must
    // come out just as it does here.
    const std::string whole = utf8_lossy(row.text);
    // In the last row the final 8192 bytes would begin at the third byte of the four-byte
    // character, so the expected tail is the 8190 letters after it.
    EXPECT_EQ(output.tail_text(kStderrTailBytes), tail_utf8(whole, kStderrTailBytes));
    std::string log = output.log_text();
    // Up to and including this size the two ends cover the whole text, and the log must equal it,
    // with no note of an omission.
    if (row.text.size() <= ErrorOutput::kHeadBytes + ErrorOutput::kTailBytes) {
      EXPECT_EQ(output.left_out(), 0u);
      EXPECT_EQ(log, whole);
    } else {
      // Counts bytes as they arrived, before bad ones are replaced: the row that is 5 over must
      // give 5.
      EXPECT_EQ(output.left_out(),
                row.text.size() - ErrorOutput::kHeadBytes - ErrorOutput::kTailBytes);
      EXPECT_NE(log.find(fmt::format("\n[{} bytes left out]\n", output.left_out())),
                std::string::npos);
      // Only the outer 1000 bytes at each end are compared, as the inner borders of the kept parts
      // may cut a character and then differ from the whole text.
      EXPECT_TRUE(log.starts_with(whole.substr(0, 1000)));
      EXPECT_TRUE(log.ends_with(tail_utf8(whole, 1000)));
      // A bad byte grows from one byte to three when it is replaced, so this holds even for kept
      // parts with many of them.
      EXPECT_LT(log.size(), 3 * (ErrorOutput::kHeadBytes + ErrorOutput::kTailBytes));
    }
  }
}

}  // namespace
}  // namespace zc
