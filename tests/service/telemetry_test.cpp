/*
 * Tests how usage and failure events are classified, counted, stored in a JSON file and uploaded.
 * Events go into a StatsStore, which merges them into rows per day and key and saves them. An
 * upload cycle copies a batch, posts it and takes away what the reply accepted. TestStore supplies
 * a store with a temporary file and a clock that the test moves, and Upload adds a local service
 * to it. Store tests compare the saved file, often byte for byte, so the order of rows and keys is
 * part of what they fix.
 */
#include "service/telemetry.h"
#include "service/telemetry_upload.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "local/whole_file.h"
#include "service_standin.h"
#include "support/helper_programs.h"
#include "support/kill_during.h"
#include "support/planted_links.h"
#include "support/run_at_once.h"
#include "support/run_on_runtime.h"
#include "support/scoped_env.h"
#include "support/standin_env.h"
#include "support/temp_dir.h"
#include "support/test_log.h"
#include "support/zip_builder.h"

namespace zc {
namespace {

namespace fs = std::filesystem;
using standin::Reply;
using std::chrono::system_clock;

// Builds a moment from local calendar parts, with month counted from 1. The expected row dates are
// local days, so a moment built in UTC could land on the day before or after.
system_clock::time_point local_time(int year, int month, int day, int hour, int minute,
                                    int second) {
  std::tm tm{};
  // The C structure counts years from 1900 and months from 0, so March 2026 is stored as 126 and
  // 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value has mktime work out whether daylight saving time applies, so the hour is
  // right in every season.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

// A store in a temporary folder on a clock the test sets.
struct TestStore {
  // The members are initialised in the order written and each uses earlier ones: file needs tmp,
  // and store needs file and now. They must keep this order.
  test::TempDir tmp;
  fs::path file = tmp.path() / "data" / "telemetry.json";
  // The store's clock function holds a copy of this pointer, so assigning to *now moves the
  // store's time without building a new store.
  std::shared_ptr<system_clock::time_point> now =
      std::make_shared<system_clock::time_point>(local_time(2026, 3, 7, 12, 0, 0));
  StatsStore store{[path = file] { return std::optional<fs::path>(path); },
                   [now = now] { return *now; }};

  // Puts a file in place before the store's first use. It makes the data folder itself, because a
  // fresh TestStore has none.
  void write(const std::string& text) {
    fs::create_directories(file.parent_path());
    test::write_file(file.string(), text);
  }
  // Reads the file afresh instead of asking the store, so it shows what was saved and not what is
  // in memory. An unreadable file fails the test but still gives an empty Pending, so the caller
  // can go on.
  Pending on_disk() const {
    auto parsed = parse_pending(test::read_file_text(file));
    EXPECT_TRUE(parsed.ok()) << parsed.error();
    return parsed.ok() ? *parsed : Pending{};
  }
};

// The category is fixed to "video"; a later count_usage("video", feature, ...) on the same day
// therefore meets this row.
UsageRow usage(std::string date, std::string feature, std::int64_t count, std::int64_t ok = 0,
               std::int64_t failed = 0) {
  return UsageRow{std::move(date), "video", std::move(feature), count, ok, failed};
}

// Script, kind and sample are fixed, so rows built here differ in date, fingerprint and counters
// alone.
FailureRow failure(std::string date, std::string fingerprint, std::int64_t count,
                   std::int64_t retries = 0) {
  return FailureRow{std::move(date), "generate", "other", std::move(fingerprint), "s",
                    count,           retries};
}

// The three results serve different ends. The fingerprint replaces numbers, ids and paths by
// marks, so that 1921x1080 becomes <n>x<n> and the same failure at other sizes gives the same
// text. The sample keeps numbers and ids but still has paths, web addresses and e-mail addresses
// replaced. The kind follows from words in the text and from the encoder, as the h264_qsv case
// without any key word shows.
TEST(telemetry, classifies_a_failure_into_kind_fingerprint_and_sample) {
  // The line has 6 + 200 + 3 + 50 = 259 bytes, so the sample, cut at 300, holds all of it. The
  // fingerprint ends at 160 characters: 9 for "libx264: ", 6 for "error " and 145 of the letter w.
  const std::string long_line = "error " + std::string(200, 'w') + "   " + std::string(50, 'v');
  // With several lines in the text, one is picked. "There were ERRORS" wins over the lines before
  // and after it, so key words are found in any case and inside longer words. In the first case
  // the earliest of the matching lines is taken. Text of blanks alone gives a fixed phrase, so the
  // fingerprint is not left empty.
  struct Case {
    std::string name;
    std::string encoder;
    std::string text;
    std::string kind;
    std::string fingerprint;
    std::string sample;
  } cases[] = {
      {"a hardware encoder that cannot open", "h264_nvenc",
       "[h264_nvenc @ 000001a2b3c4d5e6] OpenEncodeSessionEx failed: unsupported device (2): (no "
       "details)\r\nError while opening encoder for output stream #0:0\nConversion failed!\n",
       "device",
       "h264_nvenc: [h264_nvenc] OpenEncodeSessionEx failed: unsupported device (<n>): (no "
       "details)",
       "[h264_nvenc @ 000001a2b3c4d5e6] OpenEncodeSessionEx failed: unsupported device (2): (no "
       "details)"},
      {"a damaged source on a drive path", "libx264",
       "C:\\Users\\me\\Videos\\clip 1.mp4: Invalid data found when processing input", "material",
       "libx264: <path>: Invalid data found when processing input",
       "<path>: Invalid data found when processing input"},
      {"only the closing line", "libx264", "frame=  10 fps=0.0 q=0.0\n  Conversion failed!  ",
       "other", "libx264: Conversion failed!", "Conversion failed!"},
      {"sizes and addresses", "libx264",
       "[libx264 @ 0x5a6b7c] width not divisible by 2 (1921x1080)", "other",
       "libx264: [libx264] width not divisible by <n> (<n>x<n>)",
       "[libx264 @ 0x5a6b7c] width not divisible by 2 (1921x1080)"},
      {"no output at all", "libx264", " \n\r\n", "other", "libx264: no error output",
       "no error output"},
      {"key words in capitals and inside longer words", "libx264",
       "progress 1\nThere were ERRORS\nlast line", "other", "libx264: There were ERRORS",
       "There were ERRORS"},
      {"a hardware encoder without key words", "h264_qsv", "something odd", "device",
       "h264_qsv: something odd", "something odd"},
      {"a start failure is a crash", "libx264", "Failed to execute FFmpeg: spawn refused", "crash",
       "libx264: Failed to execute FFmpeg: spawn refused",
       "Failed to execute FFmpeg: spawn refused"},
      {"a device word beats the crash", "libx264",
       "Failed to execute FFmpeg: Permission denied (os error 13)", "device",
       "libx264: Failed to execute FFmpeg: Permission denied (os error <n>)",
       "Failed to execute FFmpeg: Permission denied (os error 13)"},
      {"identifiers stand alone or stay", "libx264",
       "failed at deadbeef01 and 000001a2b3c4d5e6zz with h264 1024kB 29.97 fps", "other",
       "libx264: failed at <id> and 000001a2b3c4d5e6zz with h264 1024kB <n> fps",
       "failed at deadbeef01 and 000001a2b3c4d5e6zz with h264 1024kB 29.97 fps"},
      {"quoted paths, addresses and e-mail", "libx264",
       "Error opening input \"/home/me/My Videos/a.mp4\" from https://x.test/a?b=1 for "
       "me@mail.test",
       "material", "libx264: Error opening input <path> from <url> for <email>",
       "Error opening input <path> from <url> for <email>"},
      {"slash paths after a blank or an equals sign", "libx264",
       "could not write out=/tmp/a/b.mp4: No space left on device", "device",
       "libx264: could not write out=<path>: No space left on device",
       "could not write out=<path>: No space left on device"},
      {"quotes go and other characters become blanks", "libx264",
       "invalid `option` 'x' \xc3\xa9t\xc3\xa9\tend", "other", "libx264: invalid option x t end",
       "invalid `option` 'x' \xc3\xa9t\xc3\xa9\tend"},
      {"a long line is cut", "libx264", long_line, "other",
       std::string("libx264: error ") + std::string(145, 'w'), long_line.substr(0, 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClassifiedFailure f = classify_failure(c.encoder, c.text);
    EXPECT_EQ(f.error_kind, c.kind);
    EXPECT_EQ(f.fingerprint, c.fingerprint);
    EXPECT_EQ(f.sample, c.sample);
  }
  // The 160th character is a blank, which goes with the second trim.
  std::string blank_end =
      classify_failure("libx264", "error " + std::string(144, 'w') + "    zzzz").fingerprint;
  // 9 + 6 + 144 makes 159 characters, one below the limit. Without trimming again after the cut,
  // the fingerprint would end in a blank and count as a different failure.
  EXPECT_EQ(blank_end, "libx264: error " + std::string(144, 'w'));
}

TEST(telemetry, counts_usage_per_day_and_key) {
  TestStore t;
  // The three calls differ in outcome alone and share one row: count rises to 3, success_count and
  // fail_count to 1 each. A call without an outcome raises count by itself, so count may exceed
  // the sum of the other two.
  t.store.count_usage("video", "generate", true);
  t.store.count_usage("video", "generate", false);
  t.store.count_usage("video", "generate", std::nullopt);
  t.store.count_usage("encoder", "libx264", true);
  *t.now = local_time(2026, 3, 7, 23, 59, 59);
  t.store.count_usage("option", "fade", std::nullopt);
  *t.now += std::chrono::seconds(2);
  // Two seconds after 23:59:59 it is 00:00:01 on the next day, so the same key starts a second row
  // instead of raising the first.
  t.store.count_usage("option", "fade", std::nullopt);
  // The whole text is compared, which fixes the order of the keys, the lack of white space and
  // that new rows are added at the end.
  EXPECT_EQ(
      test::read_file_text(t.file),
      R"({"usage":[)"
      R"({"date":"2026-03-07","category":"video","feature":"generate","count":3,"success_count":1,"fail_count":1},)"
      R"({"date":"2026-03-07","category":"encoder","feature":"libx264","count":1,"success_count":1,"fail_count":0},)"
      R"({"date":"2026-03-07","category":"option","feature":"fade","count":1,"success_count":0,"fail_count":0},)"
      R"({"date":"2026-03-08","category":"option","feature":"fade","count":1,"success_count":0,"fail_count":0}],)"
      R"("failures":[]})");
}

TEST(telemetry, counts_failures_and_keeps_the_latest_sample) {
  TestStore t;
  // Both texts reduce to "error at <n>x<n> in <n> s", so this call and the next meet in one row.
  // The last argument marks a retry, so that row ends with count 2 and retry_count 1.
  t.store.count_failure("generate", classify_failure("libx264", "error at 1920x1080 in 3 s"),
                        false);
  t.store.count_failure("generate", classify_failure("libx264", "error at 640x480 in 12 s"), true);
  t.store.count_failure("preview", classify_failure("libx264", "error at 640x480 in 12 s"), false);
  Pending p = t.on_disk();
  ASSERT_EQ(p.failures.size(), 2u);
  EXPECT_EQ(p.failures[0],
            (FailureRow{"2026-03-07", "generate", "other", "libx264: error at <n>x<n> in <n> s",
                        "error at 640x480 in 12 s", 2, 1}));
  // Same fingerprint, other script: the script belongs to the key, so the preview failure has a
  // row of its own.
  EXPECT_EQ(p.failures[1].script, "preview");
  EXPECT_EQ(p.failures[1].count, 1);
}

TEST(telemetry, a_full_list_takes_no_new_key) {
  TestStore t;
  Pending full;
  // Each row gets a key of its own, and row i holds key i, so the checks below can find f7 at
  // index 7.
  for (std::size_t i = 0; i < kMaxStoredRows; ++i) {
    full.usage.push_back(usage("2026-03-07", fmt::format("f{}", i), 1));
    full.failures.push_back(failure("2026-03-07", fmt::format("p{}", i), 1));
  }
  t.write(pending_to_text(full));
  t.store.count_usage("video", "new", true);
  t.store.count_failure("generate", classify_failure("libx264", "new error"), false);
  // Neither of the new keys went in and no old row was pushed out to make room; the file is the
  // same to the byte.
  EXPECT_EQ(test::read_file_text(t.file), pending_to_text(full));
  // A full list still counts keys it already has: f7 goes from count 1 to 2 and from success_count
  // 0 to 1.
  t.store.count_usage("video", "f7", true);
  Pending p = t.on_disk();
  ASSERT_EQ(p.usage.size(), kMaxStoredRows);
  EXPECT_EQ(p.usage[7], usage("2026-03-07", "f7", 2, 1));
}

// A counter at the largest 64-bit value stays there when counted again; the others go on.
TEST(telemetry, a_counter_at_its_largest_value_stays_there) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  TestStore t;
  Pending full;
  // fail_count starts one below the limit while the others are at it. The two failed events below
  // then show both sides: the first brings it to kMax, the second leaves it there.
  full.usage.push_back(usage("2026-03-07", "generate", kMax, kMax, kMax - 1));
  full.failures.push_back(
      FailureRow{"2026-03-07", "generate", "other", "libx264: new error", "s", kMax, kMax});
  t.write(pending_to_text(full));
  t.store.count_usage("video", "generate", true);
  t.store.count_usage("video", "generate", false);
  t.store.count_usage("video", "generate", false);
  // Classifying "new error" for libx264 gives the fingerprint of the prepared row, so this event
  // meets that row and tries to raise both of its counters.
  t.store.count_failure("generate", classify_failure("libx264", "new error"), true);
  Pending p = t.on_disk();
  ASSERT_EQ(p.usage.size(), 1u);
  EXPECT_EQ(p.usage[0], usage("2026-03-07", "generate", kMax, kMax, kMax));
  ASSERT_EQ(p.failures.size(), 1u);
  EXPECT_EQ(p.failures[0].count, kMax);
  EXPECT_EQ(p.failures[0].retry_count, kMax);
}

// A file holding more rows than the cap brings in only the first of them.
TEST(telemetry, a_file_of_more_rows_than_the_cap_is_held_to_it) {
  TestStore t;
  Pending many;
  for (std::size_t i = 0; i < kMaxStoredRows + 500; ++i) {
    many.usage.push_back(usage("2026-03-07", fmt::format("f{}", i), 1));
    many.failures.push_back(failure("2026-03-07", fmt::format("p{}", i), 1));
  }
  t.write(pending_to_text(many));
  // One event makes the store load the long file and save it again, now shortened. Its key is
  // among the rows kept, so it raises a count and adds no row.
  t.store.count_usage("video", "f7", true);
  Pending p = t.on_disk();
  ASSERT_EQ(p.usage.size(), kMaxStoredRows);
  ASSERT_EQ(p.failures.size(), kMaxStoredRows);
  EXPECT_EQ(p.usage[7], usage("2026-03-07", "f7", 2, 1));
  // The last row kept is the one at index kMaxStoredRows - 1 of the file, so the 500 rows beyond
  // it were dropped from the end.
  EXPECT_EQ(p.usage.back(), many.usage[kMaxStoredRows - 1]);
  EXPECT_EQ(p.failures.back(), many.failures[kMaxStoredRows - 1]);
}

TEST(telemetry, reads_the_store_file_strictly) {
  // The smallest complete row. Cases that need an extra key in front use row.substr(1), which
  // drops the opening brace so that a new beginning can be put before it.
  const std::string row =
      R"({"date":"d","category":"c","feature":"f","count":1,"success_count":0,"fail_count":0})";
  const std::string frow =
      R"({"date":"d","script":"s","error_kind":"k","fingerprint":"p","sample":"x","count":2,"retry_count":1})";
  const UsageRow expected_row{"d", "c", "f", 1, 0, 0};
  // A store of `row` with the value of `key` written as `raw`.
  auto usage_with = [&](const std::string& key, const std::string& raw) {
    std::string changed = row;
    // The added 3 steps over the two quotes and the colon, so start is at the first character of
    // the value. Searching with the opening quote keeps "count" from matching inside
    // "success_count".
    std::size_t start = changed.find('"' + key + "\":") + key.size() + 3;
    // The old value ends at the next comma or closing brace, which works because no value in the
    // row holds either. For count and "1.0", the part "count":1, becomes "count":1.0, and the rest
    // stays.
    changed.replace(start, changed.find_first_of(",}", start) - start, raw);
    return R"({"usage":[)" + changed + "]}";
  };
  struct Case {
    std::string name;
    std::string text;
    bool readable;
  } cases[] = {
      {"both lists", R"({"usage":[)" + row + R"(],"failures":[)" + frow + "]}", true},
      {"missing lists are empty", R"({"usage":[)" + row + "]}", true},
      {"unknown keys are skipped",
       R"({"version":3,"usage":[{"x":[1,{"y":2}],)" + row.substr(1) + "]}", true},
      {"the array form", R"([[["d","c","f",1,0,0]],[["d","s","k","p","x",2,1]]])", true},
      {"the array form with one list", R"([[["d","c","f",1,0,0]]])", true},
      {"white space around", " \t\r\n{\"usage\":[" + row + "]}\n", true},
      {"a negative count", usage_with("success_count", "-3"), true},
      {"a missing counter",
       R"({"usage":[{"date":"d","category":"c","feature":"f","count":1,"success_count":0}]})",
       false},
      {"a count with a fraction", usage_with("count", "1.0"), false},
      {"a count with an exponent", usage_with("count", "1e2"), false},
      {"a count beyond 64 bits", usage_with("count", "9223372036854775808"), false},
      {"a number for a text", usage_with("date", "1"), false},
      {"a repeated top-level key", R"({"usage":[)" + row + R"(],"usage":[]})", false},
      {"a repeated row key", R"({"usage":[{"count":1,)" + row.substr(1) + "]}", false},
      {"a byte-order mark", "\xEF\xBB\xBF{\"usage\":[" + row + "]}", false},
      {"usage that is no list", R"({"usage":{}})", false},
      {"a short array row", R"([[["d","c","f",1,0]]])", false},
      {"three lists", R"([[],[],[]])", false},
      {"bytes that are not UTF-8", "{\"usage\":[" + row + "],\"x\":\"\xff\"}", false},
      {"trailing text", R"({"usage":[)" + row + "]} x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, because a store that has loaded one file would carry its rows
    // into the next.
    TestStore t;
    t.write(c.text);
    // Taking a batch is the first use, and it is enough to make the store load the file and write
    // it back.
    auto batch = t.store.take_usage_batch();
    if (c.readable) {
      // Fatal, because the next lines index the first row.
      ASSERT_EQ(batch.size(), 1u);
      EXPECT_EQ(batch[0].category, expected_row.category);
      EXPECT_EQ(batch[0].count, 1);
    } else {
      EXPECT_EQ(batch, std::vector<UsageRow>{});
    }
    // The file is rewritten in the store's own form: extra keys go, an unreadable file is lost.
    Pending p = t.on_disk();
    // Parsing the file and writing it out again gives the same bytes, so nothing outside the
    // store's own form is left in it.
    EXPECT_EQ(test::read_file_text(t.file), pending_to_text(p));
    EXPECT_EQ(p.usage.size(), c.readable ? 1u : 0u);
  }
}

// The batch is a copy and the rows stay in the store until acknowledged. Acknowledging subtracts
// the copied counters instead of deleting rows, so events that come in while a report is under way
// are not lost.
TEST(telemetry, acknowledging_subtracts_what_was_sent) {
  TestStore t;
  Pending start;
  start.usage = {usage("2026-03-07", "a", 5, 3, 1), usage("2026-03-07", "b", 2),
                 usage("2026-03-07", "c", 4)};
  start.failures = {failure("2026-03-07", "x", 3, 1), failure("2026-03-07", "y", 1)};
  t.write(pending_to_text(start));
  auto batch = t.store.take_usage_batch();
  auto fbatch = t.store.take_failure_batch();
  ASSERT_EQ(batch, start.usage);
  ASSERT_EQ(fbatch, start.failures);
  // Events counted between the copy and the acknowledgement stay.
  t.store.count_usage("video", "a", true);
  t.store.count_usage("video", "a", true);
  // The 2 limits this to the first two batch rows. Row a has grown from 5 to 7 and loses 5,
  // leaving 2; its success_count goes from 3 to 5 and back to 2, its fail_count from 1 to 0. Row b
  // reaches 0 and is removed. Row c was in the batch but not accepted, so it keeps 4.
  t.store.ack_usage_rows(batch, 2);
  t.store.ack_failure_rows(fbatch, 1);
  Pending p = t.on_disk();
  EXPECT_EQ(p.usage, (std::vector<UsageRow>{usage("2026-03-07", "a", 2, 2, 0),
                                            usage("2026-03-07", "c", 4)}));
  EXPECT_EQ(p.failures, (std::vector<FailureRow>{failure("2026-03-07", "y", 1)}));
  // A batch row whose key is gone is skipped.
  t.store.ack_usage_rows({usage("2026-03-07", "gone", 1), usage("2026-03-07", "c", 1)}, 2);
  // Row c goes from 4 to 3, which shows that the unknown key before it did not stop the rest of
  // the batch.
  EXPECT_EQ(t.on_disk().usage[1].count, 3);
}

TEST(telemetry, pruning_removes_rows_older_than_sixty_days) {
  TestStore t;
  Pending start;
  // The clock is at 2026-03-07, and 60 days earlier is 2026-01-06: 7 days back to 28 February, 28
  // more to 31 January, 25 more to 6 January. That day is still kept. The odd values show that
  // dates are compared as text: "2026-01-0" and the empty text sort before the limit and go,
  // "9999" sorts after it and stays.
  for (std::string date : {"2026-01-05", "2026-01-06", "2026-03-07", "2026-01-0", "", "9999"}) {
    start.usage.push_back(usage(date, "a", 1));
    start.failures.push_back(failure(date, "x", 1));
  }
  t.write(pending_to_text(start));
  t.store.prune_pending();
  Pending p = t.on_disk();
  std::vector<std::string> kept;
  for (const auto& r : p.usage) {
    kept.push_back(r.date);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"2026-01-06", "2026-03-07", "9999"}));
  // The failure rows were given the same dates, so the same three remain.
  EXPECT_EQ(p.failures.size(), 3u);
  // Clearing leaves a file with two empty lists; it does not remove the file.
  t.store.clear_pending();
  EXPECT_EQ(test::read_file_text(t.file), R"({"usage":[],"failures":[]})");
}

TEST(telemetry, the_store_works_in_memory_when_it_cannot_save) {
  TestStore t;
  // With a plain file at this path the data folder cannot be made, so every save fails until the
  // file is removed.
  test::write_file((t.tmp.path() / "data").string(), "a file where the folder belongs");
  t.store.count_usage("video", "generate", true);
  t.store.count_usage("video", "generate", true);
  fs::remove(t.tmp.path() / "data");
  // The first save that can work writes the full state, so the two events counted before it are in
  // the file too, making 3.
  t.store.count_usage("video", "generate", true);
  EXPECT_EQ(t.on_disk().usage, std::vector<UsageRow>{usage("2026-03-07", "generate", 3, 3)});

  // A store whose path function gives no path has nowhere to save, yet it counts and hands out
  // batches from memory.
  StatsStore nowhere([] { return std::nullopt; }, [] { return system_clock::now(); });
  nowhere.count_usage("video", "preview", std::nullopt);
  EXPECT_EQ(nowhere.take_usage_batch().size(), 1u);
}

// Eight threads count into one store at once: every count arrives, in one row.
TEST(telemetry, counts_from_many_threads_at_once) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 4000;
  // Classified once, before the threads start, so that the loop exercises the store and not the
  // classifier.
  const ClassifiedFailure failed = classify_failure("libx264", "error at 640x480");
  const system_clock::time_point day = local_time(2026, 3, 7, 12, 0, 0);
  // Each counted function puts the counters of all rows into one flat list. One correct row gives
  // two numbers, so a second row for the same key would make the list longer and fail the
  // comparison just as a lost count would.
  struct Case {
    std::string name;
    std::function<void(StatsStore&)> count;
    std::function<std::vector<std::int64_t>(StatsStore&)> counted;
  } cases[] = {
      {"usage", [](StatsStore& s) { s.count_usage("video", "generate", true); },
       [](StatsStore& s) {
         std::vector<std::int64_t> counts;
         for (const auto& row : s.take_usage_batch()) {
           counts.insert(counts.end(), {row.count, row.success_count});
         }
         return counts;
       }},
      {"failures", [&](StatsStore& s) { s.count_failure("generate", failed, true); },
       [](StatsStore& s) {
         std::vector<std::int64_t> counts;
         for (const auto& row : s.take_failure_batch()) {
           counts.insert(counts.end(), {row.count, row.retry_count});
         }
         return counts;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a path the test stays in memory, and the fixed clock keeps midnight from splitting
    // the counts over two rows.
    StatsStore store([] { return std::nullopt; }, [day] { return day; });
    // 8 threads with 4000 calls each make 32,000 events, and each event raises both counters that
    // are read back.
    test::run_at_once(kThreads, kPerThread, [&] { c.count(store); });
    EXPECT_EQ(c.counted(store),
              (std::vector<std::int64_t>{kThreads * kPerThread, kThreads * kPerThread}));
  }
}

// A save may be cut off at any step, so a reader has to find either the old content or the new
// one, complete in both cases.
TEST(telemetry, a_killed_process_never_leaves_a_broken_file) {
  TestStore t;
  Pending big;
  for (std::size_t i = 0; i < 500; ++i) {
    big.usage.push_back(usage("2026-03-07", fmt::format("feature-{}", i), 1));
  }
  t.write(pending_to_text(big));
  // The event uses a key that is already in the file, so the old and the new content both have 500
  // rows and the check after each kill need not know which one it sees.
  test::kill_at_every_step([&](int) { t.store.count_usage("video", "feature-1", true); },
                           [&] {
                             auto parsed = parse_pending(test::read_file_text(t.file));
                             ASSERT_TRUE(parsed.ok()) << parsed.error();
                             EXPECT_EQ(parsed->usage.size(), 500u);
                           });
}

// A link planted at the temporary name is replaced, not written through.
TEST(telemetry, a_link_at_the_temporary_name_is_left_alone) {
  TestStore t;
  // Counts the runs of the action, because the store keeps adding to the same row and the expected
  // counters have to grow with it.
  int counted = 0;
  test::expect_links_left_alone(t.file.parent_path() / "telemetry.json.tmp", [&] {
    t.store.count_usage("video", "generate", true);
    ++counted;
    EXPECT_EQ(t.on_disk().usage,
              std::vector<UsageRow>{usage("2026-03-07", "generate", counted, counted)});
  });
}

// Two ways of reading meet here. In a file that reads whole, the value must be exactly "true", so
// "True" and "true " do not opt out. When the file does not read whole, the key is still looked
// for in its text, and a value that is cut off counts as an opt-out. The name standing as a value,
// as in "other":"feature_usage_opt_out", is not taken for the key.
TEST(telemetry, the_opt_out_takes_exactly_true) {
  struct Case {
    std::optional<std::string> state;  // the file's text; nothing: no file
    bool opted_out;
    bool past_bound = false;  // the file grown past what is read whole
  } cases[] = {
      {R"({"feature_usage_opt_out":"true"})", true},
      {R"({"feature_usage_opt_out":"True"})", false},
      {R"({"feature_usage_opt_out":"true "})", false},
      {R"({"feature_usage_opt_out":"yes"})", false},
      {R"({"other":"true"})", false},
      {std::nullopt, false},
      // A file that does not read whole still holds an opt-out written in it.
      {R"({"count":3,"feature_usage_opt_out":"true"})", true},
      {R"({"shown":false,"feature_usage_opt_out" : "true"})", true},
      {"{\"name\":\"\xff\xfe\",\"feature_usage_opt_out\":\"true\"}", true},
      {"\xEF\xBB\xBF{\"feature_usage_opt_out\":\"true\"}", true},
      {R"({"feature_usage_opt_out":"true","name":"cut off)", true},
      {R"({"feature_usage_opt_out":true})", true},
      // In doubt, the opt-out holds.
      {R"({"feature_usage_opt_out":"tr)", true},
      {R"({"feature_usage_opt_out")", true},
      {R"({"feature_usage_opt_out":"true"})", true, true},
      {R"({"feature_usage_opt_out":"false"})", true, true},
      {R"({"count":3,"feature_usage_opt_out":"false"})", false},
      {R"({"count":3,"feature_usage_opt_out":"True"})", false},
      {R"({"count":3,"other":"feature_usage_opt_out"})", false},
      {R"({"count":3})", false},
      {"\xEF\xBB\xBF{\"other\":\"true\"}", false},
      // A file that reads whole has the last of a key given twice.
      {R"({"feature_usage_opt_out":"false","feature_usage_opt_out":"true"})", true},
      {R"({"feature_usage_opt_out":"true","feature_usage_opt_out":"false"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state.value_or("<no file>") + (c.past_bound ? " grown past the bound" : ""));
    test::TempDir tmp;
    test::ScopedEnv env;
    // Set anew for each case, so decide_opt_out looks in this case's folder and finds no file from
    // an earlier one.
    env.set("TAURI_APP_WORK_DIR", tmp.path().string());
    const fs::path file = tmp.path() / "data" / "app_state.json";
    if (c.state) {
      fs::create_directories(file.parent_path());
      test::write_file(file.string(), *c.state);
    }
    if (c.past_bound) {
      // Growing the file adds zero bytes after the JSON and takes it one byte over the limit. Even
      // a stored "false" then counts as opted out, because the file can no longer be read whole.
      fs::resize_file(file, kMaxLocalFileBytes + 1);
    }
    EXPECT_EQ(decide_opt_out(), c.opted_out);
  }
}

TEST(telemetry, while_opted_out_nothing_is_counted_or_touched) {
  // Comes before init_telemetry, whose log line is looked for at the end of the test.
  test::test_log_file();
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("TAURI_APP_WORK_DIR", tmp.path().string());
  fs::create_directories(tmp.path() / "data");
  // The state file has to be in place before init_telemetry runs; the record functions below
  // follow the choice made there.
  test::write_file((tmp.path() / "data" / "app_state.json").string(),
                   R"({"feature_usage_opt_out":"true"})");
  init_telemetry();
  EXPECT_TRUE(telemetry_opted_out());
  record_usage("video", "generate", true);
  record_failure("generate", "libx264", "error", false);
  // Not even an empty store file is made, so opting out leaves no trace on disk.
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "telemetry.json"));

  // A file that would be unreadable stays exactly as it is.
  test::write_file((tmp.path() / "data" / "telemetry.json").string(), "not json");
  // Moves the file's time an hour back. A save that wrote the same bytes again would pass the text
  // check, but it would set a fresh time and fail the second one.
  const auto written = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(tmp.path() / "data" / "telemetry.json", written);
  record_usage("video", "generate", true);
  record_failure("generate", "libx264", "error", false);
  EXPECT_EQ(test::read_file_text(tmp.path() / "data" / "telemetry.json"), "not json");
  EXPECT_EQ(fs::last_write_time(tmp.path() / "data" / "telemetry.json"), written);
  std::string line = test::log_line_with(test::read_test_log(),
                                         "[telemetry] usage statistics are disabled by the user");
  EXPECT_NE(line.find(" INFO "), std::string::npos) << line;
}

// The stand-in, trusted and named by SERVER_URL, and a store on its own clock.
struct Upload {
  TestStore t;
  test::StandinEnvironment environment;
  // Refers into environment and so has to be declared after it.
  standin::ServiceStandin& standin = environment.service();
  // Runs one full cycle and returns when it is over, so a test can look at the requests and the
  // file right afterwards.
  void cycle(bool opted_out = false) {
    // The coroutine gets the store and the flag as parameters and captures nothing. Captures would
    // live in the lambda object and not in the coroutine's frame, so they could be gone when it
    // resumes. The store goes by reference because the fixture outlives the run.
    test::run_on_runtime([](StatsStore& s, bool o) -> boost::asio::awaitable<int> {
      co_await run_upload_cycle(s, o);
      co_return 0;
    }(t.store, opted_out));
  }
};

TEST(telemetry, an_upload_cycle_sends_both_lists_and_acknowledges_them) {
  test::test_log_file();
  Upload u;
  Pending start;
  // The middle row is from 2025-12-01, more than 60 days before the store's clock, so the cycle
  // drops it before sending. That is why two rows are reported and not three.
  start.usage = {usage("2026-03-07", "generate", 3, 2, 1), usage("2025-12-01", "old", 1),
                 UsageRow{"2026-03-06", "encoder", "h\xc3\xa9vc", 1, 0, 0}};
  start.failures = {FailureRow{"2026-03-07", "preview", "device", "fp", "sample \"q\"", 2, 1}};
  u.t.write(pending_to_text(start));
  u.cycle();

  auto usage_posts = u.standin.requests_for("/private/report_feature_usage");
  auto failure_posts = u.standin.requests_for("/private/report_task_failure");
  ASSERT_EQ(usage_posts.size(), 1u);
  ASSERT_EQ(failure_posts.size(), 1u);
  EXPECT_EQ(usage_posts[0].method, "POST");
  // The body has its keys in alphabetical order, unlike the store file, and sends the letter
  // outside ASCII as plain UTF-8 instead of an escape.
  EXPECT_EQ(
      usage_posts[0].body,
      R"({"items":[)"
      R"({"category":"video","count":3,"date":"2026-03-07","fail_count":1,"feature":"generate","platform":"","success_count":2},)"
      "{\"category\":\"encoder\",\"count\":1,\"date\":\"2026-03-06\",\"fail_count\":0,"
      "\"feature\":\"h\xc3\xa9vc\",\"platform\":\"\",\"success_count\":0}]}");
  EXPECT_EQ(
      failure_posts[0].body,
      R"({"items":[{"count":2,"date":"2026-03-07","error_kind":"device","fingerprint":"fp","platform":"","retry_count":1,"sample":"sample \"q\"","script":"preview"}]})");
  // The sent rows were accepted and the old one was pruned, so both lists end empty.
  EXPECT_EQ(test::read_file_text(u.t.file), R"({"usage":[],"failures":[]})");
  std::string log = test::read_test_log();
  EXPECT_NE(test::log_line_with(log, "[telemetry] reported 2 usage row(s)").find(" INFO "),
            std::string::npos);
  EXPECT_NE(test::log_line_with(log, "[telemetry] reported 1 failure row(s)").find(" INFO "),
            std::string::npos);

  // A second cycle on the emptied store leaves the number of requests at the two made before.
  u.cycle();
  EXPECT_EQ(u.standin.requests().size(), 2u) << "an empty store sends nothing";
  EXPECT_EQ(test::read_file_text(u.t.file), R"({"usage":[],"failures":[]})");
}

// Rows leave if code is the integer 20000, whatever the HTTP status. The text "20000" and the
// fraction 20000.0 do not count as that code, and then all rows stay for a later cycle. With the
// right code, accepted tells how many leave: 2 of 5 leaves 3, and 9 is held to the 5 that were
// sent. A missing, negative or fractional value counts as the whole batch.
TEST(telemetry, the_reply_decides_how_many_rows_leave) {
  struct Case {
    std::string name;
    Reply reply;
    std::size_t left;  // of the 5 usage rows
  } cases[] = {
      {"accepted 2", Reply::json(200, {{"code", 20000}, {"data", {{"accepted", 2}}}}), 3},
      {"no data", Reply::json(200, {{"code", 20000}}), 0},
      {"accepted 0", Reply::json(200, {{"code", 20000}, {"data", {{"accepted", 0}}}}), 5},
      {"accepted beyond the batch",
       Reply::json(200, {{"code", 20000}, {"data", {{"accepted", 9}}}}), 0},
      {"a negative accepted", Reply::json(200, {{"code", 20000}, {"data", {{"accepted", -1}}}}), 0},
      {"a fractional accepted", Reply::json(200, {{"code", 20000}, {"data", {{"accepted", 1.5}}}}),
       0},
      {"a text code", Reply::json(200, {{"code", "20000"}}), 5},
      {"a fractional code", Reply{200, {}, R"({"code":20000.0})", {}}, 5},
      {"another code", Reply::json(200, {{"code", 40000}}), 5},
      {"not an object", Reply::json(200, json::array({20000})), 5},
      {"an error status with code 20000", Reply::json(500, {{"code", 20000}}), 0},
      {"a failed call", Reply{502, {{"Content-Type", "text/html"}}, "<html>", {}}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upload u;
    Pending start;
    for (int i = 0; i < 5; ++i) {
      start.usage.push_back(usage("2026-03-07", fmt::format("f{}", i), 1));
    }
    start.failures = {failure("2026-03-07", "x", 1)};
    u.t.write(pending_to_text(start));
    // Scripted for the usage path alone, so the failure report gets the service's own reply and
    // can be checked apart from it.
    u.standin.push_reply("/private/report_feature_usage", c.reply);
    u.cycle();
    Pending p = u.t.on_disk();
    ASSERT_EQ(p.usage.size(), c.left);
    // Accepted rows leave from the front of the list. With 2 accepted 3 are left, and the first of
    // them is f2, from 5 - 3. An emptied list has no front, hence the condition.
    if (c.left > 0) {
      EXPECT_EQ(p.usage.front().feature, fmt::format("f{}", 5 - c.left));
    }
    // The failure report goes out whatever became of the usage report.
    EXPECT_EQ(u.standin.requests_for("/private/report_task_failure").size(), 1u);
    EXPECT_EQ(p.failures.size(), 0u);
  }
}

TEST(telemetry, a_cycle_sends_at_most_two_hundred_rows_of_each_list) {
  Upload u;
  Pending start;
  // 50 rows more than one batch takes, so a single cycle cannot empty the list.
  for (int i = 0; i < 250; ++i) {
    start.usage.push_back(usage("2026-03-07", fmt::format("f{}", i), 1));
  }
  u.t.write(pending_to_text(start));
  u.cycle();
  auto posts = u.standin.requests_for("/private/report_feature_usage");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body)["items"].size(), kUploadBatchRows);
  // One cycle makes one post and leaves the rest for the next: f0 to f199 are gone and f200 now
  // stands first.
  EXPECT_EQ(u.t.on_disk().usage.size(), 50u);
  EXPECT_EQ(u.t.on_disk().usage.front().feature, "f200");
}

TEST(telemetry, an_opted_out_cycle_clears_and_sends_nothing) {
  Upload u;
  Pending start;
  start.usage = {usage("2026-03-07", "generate", 1)};
  start.failures = {failure("2026-03-07", "x", 1)};
  u.t.write(pending_to_text(start));
  // The flag goes straight to the cycle, so this test needs no state file. Rows counted before the
  // user opted out are thrown away, not sent one last time.
  u.cycle(true);
  EXPECT_EQ(test::read_file_text(u.t.file), R"({"usage":[],"failures":[]})");
  EXPECT_EQ(u.standin.requests().size(), 0u);
}

// A type of its own, so that the expectation below is met by the test's way out of the loop and
// not by some other runtime error.
struct StopLoop : std::runtime_error {
  StopLoop() : std::runtime_error("stop") {}
};

TEST(telemetry, the_upload_loop_waits_before_each_cycle) {
  Upload u;
  // Each wait records the delay and how many reports the service had by then, and counts one
  // usage event so that the next cycle has something to send; the fourth wait ends the loop.
  std::vector<std::pair<long, std::size_t>> waits;
  // Takes the place of real waiting, so hours of delay pass at once. The loop calls it before each
  // cycle, which makes it the point where the test can look at the service and step in.
  UploadWaiter wait = [&](std::chrono::seconds delay) -> boost::asio::awaitable<void> {
    waits.emplace_back(delay.count(), u.standin.requests().size());
    // Checked after the entry is recorded, so the fourth wait is in the list although no cycle
    // follows it.
    if (waits.size() == 4) {
      throw StopLoop();
    }
    u.t.store.count_usage("video", "generate", true);
    co_return;
  };
  // The exception leaves the waiter, passes through the loop and comes out of run_on_runtime; this
  // is how the test gets out of the loop.
  EXPECT_THROW(
      test::run_on_runtime([](StatsStore& s, UploadWaiter w) -> boost::asio::awaitable<int> {
        co_await telemetry_upload_loop(s, false, w);
        co_return 0;
      }(u.t.store, wait)),
      StopLoop);
  // The first wait is 180 seconds with nothing sent yet, and the later ones are 3600. The number
  // of requests grows by one per cycle, because just the usage list has a row and an empty failure
  // list sends no report.
  EXPECT_EQ(waits,
            (std::vector<std::pair<long, std::size_t>>{{180, 0}, {3600, 1}, {3600, 2}, {3600, 3}}));
}

}  // namespace
}  // namespace zc
