/*
 * Tests the commands that work on local files: extracting archives, granting permission, listing
 * and opening folders, and checking paths. Small builders make archives, including damaged ones,
 * in memory; a test writes them to a temporary folder, runs the extraction directly or through the
 * command table, and compares the folder afterwards. Tests of concurrency start a command and keep
 * its future while they act. Those that kill a process or end the program run in a fresh process,
 * as both would disturb the other tests.
 */
#include "local/file_commands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/folder_call.h"
#include "base/program_end.h"
#include "dispatcher.h"
#include "local/machine_identity.h"
#include "platform/path_limits.h"
#include "platform/staged_file.h"
#include "platform/unique_fd.h"
#include "program_archive.h"
#include "service/request_util.h"
#include "support/abandoned_staged.h"
#include "support/call_helpers.h"
#include "support/fake_app_handle.h"
#include "support/fresh_process.h"
#include "support/helper_programs.h"
#include "support/io_counts.h"
#include "support/pending_call.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_log.h"
#include "support/zip_builder.h"

namespace zc {
namespace {

namespace fs = std::filesystem;
using test::ZipEntrySpec;

// Creates the folders above the file first, so a test can lay out a deep path in one call; folders
// that exist already are left as they are.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  test::write_file(path.string(), text);
}

// Waits for the answer. Tests that must act while the command runs use `start_command` instead.
test::Answer call(AppHandle& app, const std::string& name, json args) {
  return *test::call_command(command_table(), app, name, std::move(args));
}

// Every file left below `root` whose name marks an unfinished extraction.
std::vector<std::string> temporary_files(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  // The error code keeps the walk from throwing. A missing root gives an empty list, and an error
  // part of the way, such as a folder that disappears during a running extraction, ends the walk
  // with what was found so far.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(".zc-unzip-")) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// Sets the three fields that most rows need and leaves the others at their defaults; `with` below
// changes those for a single row.
ZipEntrySpec entry(std::string name, std::string data, std::uint16_t method = test::kStored) {
  ZipEntrySpec e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  return e;
}

// A deflated entry of `size` zero bytes, compressed block by block so that the data is never
// held whole.
ZipEntrySpec zero_entry(std::string name, std::uint32_t size) {
  z_stream z{};
  // The negative window size asks for raw deflate data without zlib's header and trailer, which is
  // the form a zip entry holds.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  const std::string block(1 << 20, '\0');
  std::string packed;
  char out[1 << 16];
  uLong crc = crc32(0, nullptr, 0);
  // Runs once for each block of 1 MiB: a size of 268435456 takes 256 rounds, and the last brings
  // `left` to 0 and asks for the end of the stream. A size of 0 goes through once with no input
  // and still yields a complete stream.
  for (std::uint32_t left = size;;) {
    auto n = std::min<std::uint32_t>(left, static_cast<std::uint32_t>(block.size()));
    // The checksum of an entry covers the data before compression, so it is carried along over the
    // plain blocks.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), n);
    left -= n;
    // zlib declares the input pointer without const but does not write through it, so one block
    // can serve in every round.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    z.avail_in = n;
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    // An output buffer that came back full may mean that more is waiting, so deflate is called
    // again until it leaves room. Stopping after one call could lose compressed bytes.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      rc = deflate(&z, flush);
      packed.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0);
    // Comes only after Z_FINISH, once the whole stream is out; in earlier rounds the result is
    // Z_OK and the loop goes on.
    if (rc == Z_STREAM_END) {
      break;
    }
  }
  deflateEnd(&z);
  ZipEntrySpec e;
  e.name = std::move(name);
  e.method = test::kDeflate;
  // The data is already packed, so the plain size and the checksum have to be given with it.
  e.raw = std::move(packed);
  e.size = size;
  e.crc = static_cast<std::uint32_t>(crc);
  return e;
}

// 1073741824 still fits the 32-bit size field of an entry, so archives of this size need no zip64.
constexpr std::uint32_t kGiB = std::uint32_t{1} << 30;

// Works on its own copy and returns it, so a changed entry can stand inside a table row.
ZipEntrySpec with(ZipEntrySpec e, const std::function<void(ZipEntrySpec&)>& change) {
  change(e);
  return e;
}

// The archive with one 4-byte field of its end record (which has no comment) changed.
std::function<void(std::string&)> end_field(std::size_t at,
                                            std::function<std::uint32_t(std::uint32_t)> change) {
  return [at, change](std::string& zip) {
    // The end record is 22 bytes long when it has no comment, so it starts that far before the end
    // of the archive. `at` counts from there.
    std::size_t field = zip.size() - 22 + at;
    std::uint32_t value = 0;
    // The field is stored with its lowest byte first, so reading starts at the highest. The bytes
    // 2c 01 00 00 give 1, then 1 * 256 + 44 = 300. Without the cast a byte from 0x80 up could turn
    // negative and set the higher bits.
    for (std::size_t i = 4; i-- > 0;) {
      value = (value << 8) | static_cast<unsigned char>(zip[field + i]);
    }
    value = change(value);
    // Writes the bytes back in the same order: 300 changed by 1000 is 1300, stored as 14 05 00 00.
    // The length of the archive stays the same, so nothing else moves.
    for (std::size_t i = 0; i < 4; ++i) {
      zip[field + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
  };
}

// Calls `extract_zip` itself, so the errors compared are those of the extraction without the
// command around it.
TEST(file_commands, unzip_file_extracts_and_refuses_as_the_archive_demands) {
  FolderSteps steps;
  // Longer than 65536 bytes, so it does not fit a 64 KiB buffer and has to pass through a decoder
  // in pieces if one of that size is used.
  const std::string big(70000, 'q');
  // A row names what matters to it and leaves the rest at the defaults. `files` is checked after
  // failures too: an entry extracted before a refused one stays, and an installed file survives a
  // bad checksum. Names are judged after they are resolved, so `a/../b.txt` becomes `b.txt`
  // without a folder `a`, while `a/../../b.txt` climbs out and is refused. Encryption and an
  // unknown method are reported before the name, which the rows with `../` in such entries show.
  struct Case {
    std::string name;
    std::vector<ZipEntrySpec> entries;
    std::vector<std::size_t> directory_order = {};  // empty: the entries' order
    std::string error = {};                         // empty: success
    bool error_is_prefix = false;
    std::map<std::string, std::string> files = {};  // below the destination, with content
    std::vector<std::string> absent = {};           // below the destination
    std::vector<std::string> folders = {};          // below the destination
    std::function<void(const fs::path& dest, const fs::path& outside)> before = nullptr;
    std::function<void(std::string& zip)> tamper = nullptr;  // changes the built archive
  } cases[] = {
      {.name = "every accepted method",
       .entries = {entry("s.txt", "stored"), entry("d.txt", big, test::kDeflate),
                   entry("b.txt", big, test::kBzip2), entry("l.txt", big, test::kLzma),
                   entry("z.txt", big, test::kZstd), entry("x.txt", big, test::kXz)},
       .files = {{"s.txt", "stored"},
                 {"d.txt", big},
                 {"b.txt", big},
                 {"l.txt", big},
                 {"z.txt", big},
                 {"x.txt", big}}},
      {.name = "nested paths without folder entries replace an older program",
       .entries = {entry("ffmpeg/bin/ffmpeg", "new program", test::kDeflate)},
       .files = {{"ffmpeg/bin/ffmpeg", "new program"}, {"ffmpeg/bin/keep", "other"}},
       .before =
           [](const fs::path& dest, const fs::path&) {
             // Longer than the new content, so writing over the old file without cutting it would
             // leave a tail that the comparison finds.
             write_text(dest / "ffmpeg/bin/ffmpeg", "old program, longer than the new one");
             // Not in the archive, so it has to survive: the extraction replaces single files and
             // not the folder.
             write_text(dest / "ffmpeg/bin/keep", "other");
           }},
      {.name = "zip64 sizes and offsets",
       .entries = {entry("first.txt", "1"), with(entry("big/x.txt", big, test::kDeflate),
                                                 [](ZipEntrySpec& e) { e.zip64 = true; })},
       .files = {{"first.txt", "1"}, {"big/x.txt", big}}},
      {.name = "a zip64 field without room for the saturated offset is refused",
       // The field ends the directory: reading past it would run off the directory's bytes.
       .entries = {with(entry("short.txt", "zip64"),
                        [](ZipEntrySpec& e) {
                          e.zip64 = true;
                          // The lengths are given because the bytes contain NULs, at which a plain
                          // string would end. After the 4-byte head come two 8-byte values, both
                          // 5, the length of `zip64`; nothing is left for the offset, which would
                          // need a third.
                          e.central_extra = std::string("\x01\x00\x10\x00", 4) +
                                            std::string("\x05\0\0\0\0\0\0\0", 8) +
                                            std::string("\x05\0\0\0\0\0\0\0", 8);
                        })},
       .error = "invalid Zip archive: Malformed 64-bit local header offset",
       .absent = {"short.txt"}},
      {.name = "a directory size that runs into the end record is refused",
       .entries = {entry("a.txt", "a")},
       .error = "invalid Zip archive: central directory lies outside the file",
       .absent = {"a.txt"},
       .tamper = end_field(12, [](std::uint32_t size) { return size + 10; })},
      {.name = "a directory offset past the end record is refused",
       .entries = {entry("a.txt", "a")},
       .error = "invalid Zip archive: central directory lies outside the file",
       .absent = {"a.txt"},
       .tamper = end_field(16, [](std::uint32_t offset) { return offset + 1000; })},
      {.name = "folder entries with either separator",
       .entries = {entry("dir/", ""), entry("win\\sub\\", ""), entry("win\\sub\\f.txt", "w")},
       .files = {{"win/sub/f.txt", "w"}},
       .folders = {"dir", "win/sub"}},
      {.name = "a parent reference is refused; earlier entries stay, later ones never come",
       .entries = {entry("a.txt", "a"), entry("../evil.exe", "x"), entry("b.txt", "b")},
       .error = "Refusing unsafe path in archive: ../evil.exe",
       .files = {{"a.txt", "a"}},
       .absent = {"b.txt", "../evil.exe"}},
      {.name = "entries go in the order of the central directory, not of their data",
       .entries = {entry("a.txt", "a"), entry("b.txt", "b"), entry("../evil.txt", "x")},
       .directory_order = {2, 0, 1},
       .error = "Refusing unsafe path in archive: ../evil.txt",
       .absent = {"a.txt", "b.txt", "../evil.txt"}},
      {.name = "a directory in another order than the data extracts every entry",
       .entries = {entry("a.txt", "a"), entry("b.txt", "b", test::kDeflate), entry("c.txt", "c")},
       .directory_order = {2, 0, 1},
       .files = {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}}},
      {.name = "an entry the directory lists twice is read from its own data each time",
       .entries = {entry("a.txt", "a", test::kDeflate), entry("b.txt", "b")},
       .directory_order = {0, 1, 0},
       .files = {{"a.txt", "a"}, {"b.txt", "b"}}},
      {.name = "dot and dot-dot inside the name resolve before joining",
       .entries = {entry("a/../b.txt", "b"), entry("./c/./d.txt", "d")},
       .files = {{"b.txt", "b"}, {"c/d.txt", "d"}},
       .absent = {"a"}},
      {.name = "a dot-dot below the start is refused",
       .entries = {entry("a/../../b.txt", "b")},
       .error = "Refusing unsafe path in archive: a/../../b.txt"},
      {.name = "an absolute name is refused",
       .entries = {entry("/x.txt", "x")},
       .error = "Refusing unsafe path in archive: /x.txt"},
      {.name = "a drive name is refused",
       .entries = {entry("C:/x.txt", "x")},
       .error = "Refusing unsafe path in archive: C:/x.txt"},
      {.name = "a drive name with a back slash is refused",
       .entries = {entry("c:\\x.txt", "x")},
       .error = "Refusing unsafe path in archive: c:\\x.txt"},
      {.name = "a UNC name is refused",
       .entries = {entry("\\\\server\\share\\x.txt", "x")},
       .error = "Refusing unsafe path in archive: \\\\server\\share\\x.txt"},
      {.name = "a NUL in the name is refused",
       .entries = {entry(std::string("ok.txt\0../x", 11), "x")},
       .error = std::string("Refusing unsafe path in archive: ok.txt\0../x", 44),
       .absent = {"ok.txt"}},
      {.name = "an encrypted entry needs a password, before its name is looked at",
       .entries = {with(entry("../secret.txt", "s"), [](ZipEntrySpec& e) { e.encrypted = true; })},
       .error = "unsupported Zip archive: Password required to decrypt file"},
      {.name = "an unknown method, before the name is looked at",
       .entries = {entry("../m.txt", "m", 77)},
       .error = "unsupported Zip archive: Compression method not supported"},
      {.name = "deflate64 has no decoder",
       .entries = {entry("d64.txt", "m", test::kDeflate64)},
       .error = "unsupported Zip archive: Compression method not supported",
       .absent = {"d64.txt"}},
      {.name = "code page 437 and UTF-8 names",
       .entries = {entry("caf\x82.txt", "cp437"),
                   with(entry("\xc3\xbc\xc3\xa9.txt", "utf8"),
                        [](ZipEntrySpec& e) { e.utf8_name = true; })},
       .files = {{"caf\xc3\xa9.txt", "cp437"}, {"\xc3\xbc\xc3\xa9.txt", "utf8"}}},
      {.name = "a bad checksum fails and keeps the installed file",
       .entries = {with(entry("ffmpeg", "corrupt", test::kDeflate),
                        [](ZipEntrySpec& e) { e.crc = 0x12345678; })},
       .error = "invalid Zip archive: ",
       .error_is_prefix = true,
       .files = {{"ffmpeg", "working program"}},
       .before = [](const fs::path& dest,
                    const fs::path&) { write_text(dest / "ffmpeg", "working program"); }},
      {.name = "a size other than listed fails",
       .entries = {with(entry("short.txt", "five!", test::kDeflate),
                        [](ZipEntrySpec& e) { e.size = 9; })},
       .error = "invalid Zip archive: ",
       .error_is_prefix = true,
       .absent = {"short.txt"}},
      {.name = "a link in the archive becomes a file holding its target",
       .entries = {with(entry("ffmpeg/bin/ffmpeg", "/bin/sh"),
                        [](ZipEntrySpec& e) { e.unix_mode = 0120777; })},
       .files = {{"ffmpeg/bin/ffmpeg", "/bin/sh"}}},
      {.name = "a link inside the destination leads nowhere outside",
       .entries = {entry("link/evil.txt", "x")},
       .error = "Refusing unsafe path in archive: link/evil.txt",
       .before =
           [](const fs::path& dest, const fs::path& outside) {
             fs::create_directories(dest);
             // The name `link/evil.txt` looks harmless by itself. The folder on disk is what would
             // carry the file outside, so a check of the name alone would not refuse it.
             fs::create_directory_symlink(outside, dest / "link");
           }},
      {.name = "a link as the target is replaced, not followed",
       .entries = {entry("prog", "new")},
       .files = {{"prog", "new"}},
       .before =
           [](const fs::path& dest, const fs::path& outside) {
             fs::create_directories(dest);
             write_text(outside / "victim", "untouched");
             // Writing through this link would change `victim`. The checks below want `prog` to be
             // a file of its own and `victim` to keep its text.
             fs::create_symlink(outside / "victim", dest / "prog");
           }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    // Not created here, so unless `before` makes it the extraction has to create it.
    fs::path dest = tmp.path() / "work";
    fs::path outside = tmp.path() / "outside";
    // Needed in every case, since the loop over this folder at the end would throw if it were
    // missing.
    fs::create_directories(outside);
    if (c.before) {
      c.before(dest, outside);
    }
    fs::path zip = tmp.path() / "a.zip";
    // The order holds positions in `entries`. With {2, 0, 1} the third entry is listed first, so a
    // refused name there stops the extraction before `a.txt` and `b.txt` although their data comes
    // earlier. {0, 1, 0} lists the first entry twice.
    std::string bytes = test::build_zip(c.entries, c.directory_order);
    if (c.tamper) {
      // Changes the finished bytes, because the builder would write matching values in the end
      // record.
      c.tamper(bytes);
    }
    test::write_file(zip.string(), bytes);

    Status status = extract_zip(zip.string(), dest.string(), steps);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error();
    } else if (status.ok()) {
      // Kept apart from the comparisons below, which read an error that a success does not have.
      ADD_FAILURE() << "succeeded";
    } else if (c.error_is_prefix) {
      EXPECT_TRUE(status.error().starts_with(c.error)) << status.error();
    } else {
      EXPECT_EQ(status.error(), c.error);
    }
    for (const auto& [path, content] : c.files) {
      // Reading the content follows a link, so a link that leads to the right text would pass
      // without this check.
      EXPECT_FALSE(fs::is_symlink(dest / path)) << path;
      EXPECT_EQ(test::read_file_text(dest / path), content) << path;
    }
    for (const auto& path : c.folders) {
      EXPECT_TRUE(fs::is_directory(dest / path)) << path;
    }
    for (const auto& path : c.absent) {
      // Asks about the name itself, so a link that leads nowhere also counts as present. A name
      // such as `../evil.exe` is looked up beside the destination, where an unchecked path would
      // have put it.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest / path))) << path;
    }
    // In most cases the folder is empty and the loop does nothing; a file that escaped would
    // appear here under another name than `victim`.
    for (const auto& entry : fs::directory_iterator(outside)) {
      EXPECT_EQ(entry.path().filename(), "victim");
      EXPECT_EQ(test::read_file_text(entry.path()), "untouched");
    }
    // Searches the whole temporary folder, so a leftover beside the destination is found as well,
    // after failures as after successes.
    EXPECT_EQ(temporary_files(tmp.path()), std::vector<std::string>{});
  }
}

// Every path below `root`, relative to it, with the content of each file ("/" for a folder).
std::map<std::string, std::string> tree(const fs::path& root) {
  // Two snapshots are equal when the same paths hold the same content, which compares a folder
  // before and after in one step.
  std::map<std::string, std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    found[fs::relative(it->path(), root).string()] =
        it->is_directory() ? "/" : test::read_file_text(it->path());
  }
  return found;
}

// What an archive may write is bounded: by the sizes its directory lists, which together must
// stay within the bound, and by each entry's own listed size. A refused archive leaves the
// destination as it was.
TEST(file_commands, unzip_file_refuses_what_expands_past_the_bound) {
  FolderSteps steps;
  // The rows are built around this number. Two parts of 60000 make 120000 and are refused although
  // either would fit alone, and so is a single part that is listed twice. Two halves of 50000 make
  // exactly 100000 and are accepted. The entry that lists 10 bytes passes the sum, but its data is
  // 6400000 bytes long, so it must be stopped while it is being unpacked.
  constexpr std::uint64_t kBound = 100000;
  const std::string part(60000, 'p');
  const std::string half(kBound / 2, 'h');
  const std::string past_bound = "unsupported Zip archive: the entries hold more than 100000 bytes";
  struct Case {
    std::string name;
    std::vector<ZipEntrySpec> entries;
    std::vector<std::size_t> directory_order;  // empty: the entries' order
    std::string error;                         // empty: success
  } cases[] = {
      {"entries that together pass the bound",
       {entry("ffmpeg/bin/ffprobe", part, test::kDeflate), entry("ffmpeg/bin/ffplay", part)},
       {},
       past_bound},
      {"one entry that the directory lists twice",
       {entry("ffmpeg/bin/ffprobe", part)},
       {0, 0},
       past_bound},
      {"an entry whose data passes the size it lists",
       {entry("first.txt", "first"),
        with(entry("ffmpeg/bin/ffprobe", std::string(kBound * 64, 'z'), test::kDeflate),
             [](ZipEntrySpec& e) { e.size = 10; })},
       {},
       "invalid Zip archive: ffmpeg/bin/ffprobe holds more than 10 bytes"},
      {"entries of exactly the bound",
       {entry("a.txt", half, test::kDeflate), entry("b.txt", half)},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    fs::path dest = tmp.path() / "work";
    write_text(dest / "ffmpeg/bin/ffmpeg", "working program");
    // Taken before the extraction, with the installed program in it, to show that a refusal
    // changes nothing.
    auto earlier = tree(dest);
    fs::path zip = tmp.path() / "a.zip";
    test::write_file(zip.string(), test::build_zip(c.entries, c.directory_order));

    // Read after the archive is written, so that the difference covers the extraction and not the
    // preparation.
    auto before = test::io_counts();
    Status status = extract_zip(zip.string(), dest.string(), steps, kBound);
    std::uint64_t written = test::io_counts().written - before.written;

    // Checked for the accepted archive too. Its content fills the bound completely, so writing the
    // data a second time, for example by copying a temporary file, would exceed it.
    EXPECT_LE(written, kBound) << "bytes written";
    EXPECT_EQ(temporary_files(tmp.path()), std::vector<std::string>{});
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error();
      EXPECT_EQ(test::read_file_text(dest / "a.txt"), half);
      EXPECT_EQ(test::read_file_text(dest / "b.txt"), half);
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), c.error);
    auto left = tree(dest);
    // Erasing a name that is not there does nothing, so the line also suits the rows without this
    // file.
    left.erase("first.txt");  // written before the refused entry, as the directory lists it
    EXPECT_EQ(left, earlier);
  }

  // The command's own bound, against sizes that no test could write.
  test::TempDir tmp;
  fs::path zip = tmp.path() / "huge.zip";
  // The entry holds one byte and claims `size` in the directory. The two entries below claim 600
  // MiB each, 1258291200 bytes together, so the sum has to be refused from the listing before
  // anything is unpacked.
  auto listed = [](std::string name, std::uint32_t size) {
    return with(entry(std::move(name), "x"), [size](ZipEntrySpec& e) { e.size = size; });
  };
  test::write_file(zip.string(), test::build_zip({listed("ffmpeg/bin/ffmpeg", 600u << 20),
                                                  listed("ffmpeg/bin/ffprobe", 600u << 20)}));
  test::FakeAppHandle app(tmp.path());
  auto answer = call(app, "unzip_file",
                     {{"zipPath", zip.string()}, {"destDir", (tmp.path() / "work").string()}});
  EXPECT_EQ(answer.value,
            fmt::format("unsupported Zip archive: the entries hold more than {} bytes",
                        kMaxExtractedBytes));
  // The refusal comes before the destination is created.
  EXPECT_FALSE(fs::exists(tmp.path() / "work"));
}

// Each entry costs the same wherever the directory lists it: extracting an archive whose
// directory runs back to front reads no more than extracting it in order.
TEST(file_commands, unzip_file_reads_as_much_in_any_directory_order) {
  FolderSteps steps;
  constexpr std::size_t kEntries = 300;
  std::vector<ZipEntrySpec> entries;
  std::vector<std::size_t> back_to_front;
  // The data lies in the order f0000 to f0299, while `back_to_front` lists 299 first and 0 last.
  // Each file holds its own number, so content taken from the wrong entry would be noticed.
  for (std::size_t i = 0; i < kEntries; ++i) {
    entries.push_back(entry(fmt::format("f{:04}", i), std::to_string(i)));
    back_to_front.push_back(kEntries - 1 - i);
  }
  struct Row {
    std::string name;
    std::vector<std::size_t> order;
  } rows[] = {{"in order", {}}, {"back to front", back_to_front}};
  std::map<std::string, std::uint64_t> read;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir tmp;
    fs::path zip = tmp.path() / "many.zip";
    test::write_file(zip.string(), test::build_zip(entries, row.order));
    auto before = test::io_counts();
    Status status = extract_zip(zip.string(), (tmp.path() / "work").string(), steps);
    // Taken before the files are checked, as reading them back would add to the count.
    read[row.name] = test::io_counts().read - before.read;
    ASSERT_TRUE(status.ok()) << status.error();
    for (std::size_t i = 0; i < kEntries; ++i) {
      EXPECT_EQ(test::read_file_text(tmp.path() / "work" / fmt::format("f{:04}", i)),
                std::to_string(i));
    }
  }
  // The factor leaves room for differences in buffering. Going through the archive again for each
  // of the 300 entries would exceed it by far.
  EXPECT_LE(read["back to front"], 2 * read["in order"])
      << read["back to front"] << " against " << read["in order"];
}

TEST(file_commands, unzip_file_reports_archives_it_cannot_read) {
  test::TempDir tmp;
  // Stays missing in every case: neither a failure nor an archive without entries may create the
  // destination.
  fs::path dest = tmp.path() / "never";
  write_text(tmp.path() / "text.zip", "this is plain text, not an archive\n");
  test::write_file((tmp.path() / "empty.zip").string(), test::build_zip({}));
  // A missing file gives the system's text alone, while a folder fails with the prefix `i/o error:
  // `. An archive without entries is a success and answers null.
  struct Case {
    std::string name;
    std::string zip_path;
    std::string error;  // a prefix of the answer; empty: success
  } cases[] = {
      {"missing file", (tmp.path() / "missing.zip").string(), "No such file or directory"},
      {"plain text", (tmp.path() / "text.zip").string(), "invalid Zip archive: "},
      {"a folder", tmp.path().string(), "i/o error: Is a directory"},
      {"an empty archive writes nothing", (tmp.path() / "empty.zip").string(), ""},
  };
  test::FakeAppHandle app(tmp.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call(app, "unzip_file", {{"zipPath", c.zip_path}, {"destDir", dest.string()}});
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok) << answer.value;
      EXPECT_EQ(answer.value, json(nullptr));
    } else {
      ASSERT_FALSE(answer.ok);
      EXPECT_TRUE(answer.value.get<std::string>().starts_with(c.error)) << answer.value;
    }
    EXPECT_FALSE(fs::exists(dest));
  }
  // The archive named here does not exist, yet the answer is about the key: the arguments are
  // checked before the command touches a file.
  auto missing_key = call(app, "unzip_file", {{"zipPath", "a.zip"}});
  EXPECT_EQ(missing_key.value,
            "invalid args `destDir` for command `unzip_file`: command "
            "unzip_file missing required key destDir");
}

// The dispatching thread stands for the main thread: it answers other calls while a large
// extraction runs.
TEST(file_commands, unzip_file_leaves_the_calling_thread_free) {
  test::TempDir tmp;
  fs::path archive = tmp.path() / "large.zip";
  // 268435456 bytes when unpacked but small as an archive. The extraction has to last longer than
  // the short call that follows, or the test would prove nothing.
  test::write_file(archive.string(), test::build_zip({zero_entry("large.bin", kGiB / 4)}));
  test::FakeAppHandle app(tmp.path());
  auto unzipped = test::start_command(
      app, "unzip_file", {{"zipPath", archive.string()}, {"destDir", tmp.path() / "dest"}});
  // Started from the same thread right after the extraction, so it could not be answered in time
  // if the first call held that thread.
  auto exists = test::start_command(app, "check_file_exists", {{"path", tmp.path().string()}});
  EXPECT_EQ(test::answer_of(exists).value, json(true));
  // Waiting for zero seconds asks for the state without blocking. It is asked after the second
  // answer is in, which shows the order in which the two ended.
  EXPECT_NE(unzipped.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the extraction was over before the next call was answered";
  auto answer = test::answer_of(unzipped);
  EXPECT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(fs::file_size(tmp.path() / "dest/large.bin"), kGiB / 4);
}

// What is not a regular file is refused at once, without waiting for a writer or a device.
TEST(file_commands, unzip_file_refuses_what_is_not_a_regular_file) {
  test::TempDir tmp;
  fs::path fifo = tmp.path() / "held.zip";
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. /dev/zero
  // opens at once but has no end, so both would hold up an extraction that reads before it looks
  // at the kind of file.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  test::FakeAppHandle app(tmp.path());
  for (const std::string path : {fifo.string(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    auto unzipped =
        test::start_command(app, "unzip_file", {{"zipPath", path}, {"destDir", tmp.path()}});
    // A limit, so that a blocked extraction is reported as a failure instead of hanging the run.
    if (unzipped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // A writer that opens the FIFO releases a reader waiting in open, and closing it gives that
      // reader the end of the data. O_NONBLOCK makes this open fail instead of waiting when there
      // is no reader.
      close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // lets it go on
      ADD_FAILURE() << "the extraction waits";
    }
    auto answer = unzipped.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "i/o error: Not a regular file");
  }
  // Four refusals later the pool still extracts.
  fs::path zip = tmp.path() / "a.zip";
  test::write_file(zip.string(), test::build_zip({entry("a.txt", "A")}));
  auto answer = call(app, "unzip_file", {{"zipPath", zip.string()}, {"destDir", tmp.path()}});
  EXPECT_TRUE(answer.ok) << answer.value;
}

// An extraction killed mid-way leaves its temporary file; the next extraction into the folder
// removes it, and leaves alone those of an extraction that still runs: those held locked,
// whatever process their name tells (in a folder shared with another machine or process
// namespace, that of a dead process here). An unlocked one is left over, whatever its name.
TEST(file_commands, unzip_file_removes_what_a_killed_extraction_left) {
  test::in_fresh_process([] {
    FolderSteps steps;
    test::TempDir tmp;
    fs::path large = tmp.path() / "large.zip";
    // A full GiB, so that the kill arrives while the file is still being written.
    test::write_file(large.string(), test::build_zip({zero_entry("ffmpeg/bin/ffmpeg", kGiB)}));
    fs::path small = tmp.path() / "small.zip";
    test::write_file(small.string(), test::build_zip({entry("ffmpeg/bin/ffprobe", "probe")}));
    fs::path work = tmp.path() / "work";
    pid_t child = fork();
    if (child == 0) {
      // Called directly because after a fork the child has only the thread that forked; a job
      // given to a pool of the parent would find no worker.
      extract_zip(large.string(), work.string(), steps);
      // Leaves without the exit handlers and buffered output inherited from the parent, and
      // without returning into the test.
      _exit(0);
    }
    ASSERT_GT(child, 0);
    bool writing = test::eventually([&] {
      auto found = temporary_files(work);
      std::error_code ec;
      // The file may be renamed or removed between the search and this line. `file_size` then
      // returns the largest possible value, which is above 0, so the error code has to be looked
      // at as well.
      return !found.empty() && fs::file_size(found.front(), ec) > 0 && !ec;
    });
    // SIGKILL cannot be caught, so the child has no chance to remove its temporary file.
    kill(child, SIGKILL);
    int status = 0;
    // Collects the child before the checks, which may leave the function early. With its end the
    // system has also closed its files and dropped its locks.
    waitpid(child, &status, 0);
    ASSERT_TRUE(writing) << "the extraction never wrote";
    // A child that finished leaves through `_exit(0)` and does not count as signaled; there would
    // be no leftover to test then.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the extraction ended before it was killed";
    // Those of running extractions, held locked: this process's own, and one named after the
    // killed process.
    std::vector<std::string> running;
    // Keeps the descriptors open until the end of the test, as closing them would give up the
    // locks.
    std::vector<platform::UniqueFd> held;
    for (pid_t writer : {getpid(), child}) {
      fs::path file = work / "ffmpeg/bin" / fmt::format(".zc-unzip-{}-999999", writer);
      write_text(file, "in progress");
      held.emplace_back(open(file.c_str(), O_RDONLY | O_CLOEXEC));
      // The lock belongs to this opening of the file, so an attempt through another descriptor
      // fails even within the same process. That lets this process stand for a foreign writer.
      // LOCK_NB reports a conflict instead of waiting for it.
      ASSERT_EQ(flock(held.back().get(), LOCK_EX | LOCK_NB), 0);
      running.push_back(file.string());
    }
    // A leftover named after a process that lives here.
    write_text(work / "ffmpeg/bin" / ".zc-unzip-1-5", "left over");

    test::FakeAppHandle app(work);
    auto answer = call(app, "unzip_file", {{"zipPath", small.string()}, {"destDir", work}});
    ASSERT_TRUE(answer.ok) << answer.value;
    auto left = temporary_files(work);
    // The order in which a folder is walked is not fixed, so both lists are sorted before they are
    // compared.
    std::sort(left.begin(), left.end());
    std::sort(running.begin(), running.end());
    // The two locked files remain. The file of the killed child and `.zc-unzip-1-5` are gone,
    // although process 1 exists: the lock decides and not the number in the name.
    EXPECT_EQ(left, running);
    EXPECT_EQ(test::read_file_text(work / "ffmpeg/bin/ffprobe"), "probe");
  });
}

// The ending program waits for an extraction, which stops and removes its temporary file; none
// starts once the program is ending.
TEST(file_commands, unzip_file_ends_with_the_program) {
  test::in_fresh_process([] {
    test::TempDir tmp;
    fs::path large = tmp.path() / "large.zip";
    test::write_file(large.string(), test::build_zip({zero_entry("large.bin", kGiB)}));
    fs::path dest = tmp.path() / "dest";
    test::FakeAppHandle app(tmp.path());
    auto unzipped =
        test::start_command(app, "unzip_file", {{"zipPath", large.string()}, {"destDir", dest}});
    // The temporary file shows that the extraction has really begun; ending the program earlier
    // would test the refusal to start instead.
    ASSERT_TRUE(test::eventually([&] { return !temporary_files(dest).empty(); }));
    EXPECT_TRUE(jobs_running());
    // Stays in force for the rest of the process, so the second extraction below is refused with
    // the same text.
    begin_program_end();
    auto answer = test::answer_of(unzipped);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "unzip_file: the program is ending");
    // By the time the answer is there the job must no longer count as running, or the ending
    // program would go on waiting for it.
    EXPECT_FALSE(jobs_running());
    EXPECT_EQ(temporary_files(dest), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dest / "large.bin"));

    auto later = call(app, "unzip_file", {{"zipPath", large.string()}, {"destDir", dest}});
    EXPECT_EQ(later.value, "unzip_file: the program is ending");
  });
}

TEST(file_commands, first_start_installs_working_helper_programs) {
  test::TempDir tmp;
  fs::path work = tmp.path() / "work";
  // Stands where the new program goes, so the installation has to replace it; the comparison and
  // the run below would both fail with the old text.
  write_text(work / "ffmpeg/bin/ffmpeg", "an older, broken ffmpeg");
  fs::path zip = tmp.path() / "tmp" / "ffmpeg-linux.zip";
  // Built from the programs in /usr/bin, so the installed files can be compared with them and also
  // run.
  write_text(zip, standin::build_program_archive("/usr/bin"));
  test::FakeAppHandle app(work);

  auto unzipped = call(app, "unzip_file", {{"zipPath", zip.string()}, {"destDir", work.string()}});
  ASSERT_TRUE(unzipped.ok) << unzipped.value;
  for (const char* program : {"ffmpeg", "ffprobe", "ffplay"}) {
    SCOPED_TRACE(program);
    EXPECT_EQ(test::read_file_text(work / "ffmpeg/bin" / program),
              test::read_file_text(fs::path("/usr/bin") / program));
    // The path is relative, so this also shows that it is resolved against the work folder and not
    // the current one.
    auto granted = call(app, "grant_permission", {{"path", std::string("ffmpeg/bin/") + program}});
    EXPECT_TRUE(granted.ok) << granted.value;
    // The mask keeps the permission bits proper, together with set-user-ID, set-group-ID and
    // sticky, so one of those being set would be a difference as well.
    EXPECT_EQ(fs::status(work / "ffmpeg/bin" / program).permissions() & fs::perms::all,
              fs::perms(0755));
  }
  EXPECT_TRUE(resolve_binary(app, "ffmpeg").ok());
  EXPECT_TRUE(resolve_binary(app, "ffprobe").ok());
  // Comes after the permission is granted, as the shell could not start the program otherwise. The
  // name is put in without quotes, which relies on a temporary path without spaces.
  std::string run = (work / "ffmpeg/bin/ffmpeg").string() + " -hide_banner -version >/dev/null";
  EXPECT_EQ(std::system(run.c_str()), 0);
}

TEST(file_commands, grant_permission_touches_only_regular_files_below_the_work_folder) {
  test::TempDir tmp;
  fs::path work = tmp.path() / "work";
  write_text(work / "ffmpeg/bin/ffmpeg", "x");
  write_text(tmp.path() / "outside/tool", "y");
  // Two ways out of the work folder: a link that is the file itself, and below a folder that is a
  // link. The first is refused because a link is not a regular file, the second because the folder
  // leads outside although `tool` is a regular file.
  fs::create_symlink(tmp.path() / "outside/tool", work / "ffmpeg/bin/link");
  fs::create_directory_symlink(tmp.path() / "outside", work / "ffmpeg/away");
  // Set explicitly so that the check at the end does not depend on the umask.
  fs::permissions(tmp.path() / "outside/tool", fs::perms(0644));
  test::FakeAppHandle app(work);
  // The same file is named by a relative and by an absolute path, and both are accepted. The
  // refusals check only the prefix, which tells which rule applied.
  struct Case {
    std::string path;
    std::string error;  // a prefix; empty: success
  } cases[] = {
      {"ffmpeg/bin/ffmpeg", ""},
      {(work / "ffmpeg/bin/ffmpeg").string(), ""},
      {"ffmpeg/bin/missing", "Failed to open "},
      {"ffmpeg/bin", "Not a regular file: "},
      {"ffmpeg/bin/link", "Not a regular file: "},
      {"ffmpeg/away/tool", "Refusing to change permissions outside the work folder: "},
      {"../outside/tool", "Refusing to change permissions outside the work folder: "},
      {(tmp.path() / "outside/tool").string(),
       "Refusing to change permissions outside the work folder: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = call(app, "grant_permission", {{"path", c.path}});
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok) << answer.value;
    } else {
      ASSERT_FALSE(answer.ok);
      EXPECT_TRUE(answer.value.get<std::string>().starts_with(c.error)) << answer.value;
    }
  }
  EXPECT_EQ(fs::status(work / "ffmpeg/bin/ffmpeg").permissions() & fs::perms::all, fs::perms(0755));
  // Reached by three of the refused paths and by the link; a change through one of them would show
  // here, since a granted file has 0755.
  EXPECT_EQ(fs::status(tmp.path() / "outside/tool").permissions() & fs::perms::all,
            fs::perms(0644));
}

TEST(file_commands, resolve_binary_fails_and_logs_before_installation) {
  test::test_log_file();
  test::TempDir tmp;
  test::FakeAppHandle app(tmp.path());
  // Called directly, without a command in between, since other commands use it to find their
  // programs and get the status.
  Status status = resolve_binary(app, "ffprobe");
  std::string expected =
      "ffprobe binary not found at: " + (tmp.path() / "ffmpeg/bin/ffprobe").string();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), expected);
  std::string line = test::log_line_with(test::read_test_log(), expected);
  // The error has to reach the log at the level ERROR as well as the caller.
  EXPECT_NE(line.find(" ERROR "), std::string::npos) << line;
}

TEST(file_commands, read_directory_lists_one_level_with_each_entry_own_kind) {
  test::TempDir tmp;
  fs::path dir = tmp.path() / "list";
  write_text(dir / "file.txt", "f");
  fs::create_directories(dir / "sub/deeper");
  // Points to a folder, but is listed as what it is itself, so `is_dir` has to be false below.
  fs::create_directory_symlink(dir / "sub", dir / "link-to-folder");
  std::string bad_name = "bad\xff";
  write_text(dir / bad_name, "b");
  // The digit is added separately because a hex escape takes in the hex digits that follow:
  // `\xff2` would be read as one number too large for a char.
  write_text(dir / (bad_name + "2"), "b");
  test::FakeAppHandle app(tmp.path());
  // Created before the listings so that their lines are captured; the test counts them.
  test::LogCapture log;

  // With and without the slash at the end, since the paths in the answer must have exactly one
  // slash before the name in both cases.
  for (std::string listed : {dir.string(), dir.string() + "/"}) {
    SCOPED_TRACE(listed);
    auto answer = call(app, "read_directory", {{"path", listed}});
    ASSERT_TRUE(answer.ok) << answer.value;
    std::string prefix = listed.back() == '/' ? listed : listed + "/";
    // The order of the entries is not promised, so they are looked up by name. The map would also
    // hide a repeated name.
    std::map<std::string, json> by_name;
    for (const auto& entry : answer.value) {
      by_name[entry["name"].get<std::string>()] = entry;
    }
    // A name that is not UTF-8 could not come back from the page as it is: it is left out.
    ASSERT_EQ(by_name.size(), 3u);
    EXPECT_EQ(by_name["file.txt"],
              (json{{"name", "file.txt"}, {"path", prefix + "file.txt"}, {"is_dir", false}}));
    EXPECT_EQ(by_name["sub"]["is_dir"], true);
    EXPECT_EQ(by_name["link-to-folder"]["is_dir"], false);
  }
  // One line for each listing.
  std::string logged = log.text();
  std::string line = test::log_line_with(logged, "not UTF-8");
  EXPECT_NE(line.find("Left 2 entries of " + dir.string()), std::string::npos) << logged;
  // Two listings give two line ends, so the two entries left out share one line instead of having
  // one each.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;
  // Compared as text to fix the order of the keys.
  EXPECT_EQ(directory_entry_json({"a", "/d/a", true}).dump(),
            R"({"name":"a","path":"/d/a","is_dir":true})");
  fs::create_directories(tmp.path() / "empty");
  // An empty folder is an empty list and not null. A file and a missing path are failures with
  // different texts.
  struct Case {
    std::string path;
    bool ok;
    json value;
  } cases[] = {
      {(tmp.path() / "empty").string(), true, json::array()},
      {(dir / "file.txt").string(), false,
       "Path is not a directory: " + (dir / "file.txt").string()},
      {(tmp.path() / "nope").string(), false,
       "Directory does not exist: " + (tmp.path() / "nope").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = call(app, "read_directory", {{"path", c.path}});
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.value);
  }
}

TEST(file_commands, check_file_exists_follows_links_and_never_fails) {
  test::TempDir tmp;
  write_text(tmp.path() / "file", "x");
  // The target does not exist. The answer is about what the link leads to, so the name counts as
  // missing.
  fs::create_symlink(tmp.path() / "gone", tmp.path() / "dangling");
  test::FakeAppHandle app(tmp.path());
  struct Case {
    fs::path path;
    bool exists;
  } cases[] = {
      {tmp.path() / "file", true},
      {tmp.path(), true},
      {tmp.path() / "missing", false},
      {tmp.path() / "dangling", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto answer = call(app, "check_file_exists", {{"path", c.path.string()}});
    // A missing file is an ordinary answer of false, so the call succeeds in every row.
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, c.exists);
  }
}

// A name that a running job writes under its hidden staged name is taken; the staged file of
// a writer that has gone leaves it free.
TEST(file_commands, check_file_exists_sees_the_names_that_running_jobs_write) {
  test::TempDir tmp;
  test::FakeAppHandle app(tmp.path());
  const fs::path written = tmp.path() / "long_1.mp4";
  const fs::path left = tmp.path() / "long_2.mp4";
  // Begins like the name being written and has the same ending, so comparing only the start of a
  // staged name would take it for taken.
  const fs::path similar = tmp.path() / "long_1.mp4.mp4";
  test::abandoned_staged_files({left});
  // Held until the end of the test, because the name counts as taken while its writer is at work.
  // The file left by the writer that has gone is made first, by the line above.
  auto staged = platform::StagedFile::create(written);
  ASSERT_TRUE(staged.ok()) << staged.error();
  struct Case {
    fs::path path;
    bool exists;
  } cases[] = {{written, true}, {left, false}, {similar, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto answer = call(app, "check_file_exists", {{"path", c.path.string()}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, c.exists);
  }
}

// A path longer than the system takes is refused as an argument, before anything of the body
// runs, however long it is.
TEST(file_commands, paths_longer_than_the_system_takes_are_refused) {
  test::TempDir tmp;
  test::FakeAppHandle app(tmp.path());
  // The slash and the letters together are exactly kMaxPathBytes long, which is still accepted;
  // one letter more is refused.
  std::string longest = "/" + std::string(platform::kMaxPathBytes - 1, 'a');
  std::string too_long = longest + "a";
  std::string huge(15 << 20, 'a');
  // Gives `a/a/a/...`, 15728640 bytes with 7864320 slashes. No single name in it is too long, so
  // only the total length can refuse it, and work done per folder before that check would be
  // considerable.
  for (std::size_t i = 1; i < huge.size(); i += 2) {
    huge[i] = '/';
  }
  // `key` is the argument under test and `args` holds the others the command requires, so that a
  // missing key is not reported instead. An empty `args` is null and becomes an object when the
  // key is set.
  struct Case {
    const char* command;
    const char* key;
    json args;
  } cases[] = {
      {"check_file_exists", "path", {}},
      {"read_directory", "path", {}},
      {"open_dir", "path", {}},
      {"grant_permission", "path", {}},
      {"unzip_file", "zipPath", {{"destDir", tmp.path().string()}}},
      {"unzip_file", "destDir", {{"zipPath", (tmp.path() / "a.zip").string()}}},
      {"download_file", "path", {{"url", "http://127.0.0.1:1/a"}}},
      {"probe_video", "filePath", {{"fileName", "a.mp4"}}},
  };
  // Goes over pointers to avoid copying the large path for the loop.
  for (const std::string* path : {&too_long, &huge}) {
    for (const Case& c : cases) {
      // Shows the length and not the path, which could be 15 MiB of output.
      SCOPED_TRACE(fmt::format("{} {} of {} bytes", c.command, c.key, path->size()));
      json args = c.args;
      args[c.key] = *path;
      auto answer = call(app, c.command, args);
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, fmt::format("invalid args `{}` for command `{}`: a path longer "
                                          "than {} bytes",
                                          c.key, c.command, platform::kMaxPathBytes));
    }
  }
  // The limit itself passes the check of the arguments. No file can have a name of that length,
  // and the answer is a plain false instead of an error.
  auto answer = call(app, "check_file_exists", {{"path", longest}});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, false);
}

// The desktop's default folder handler is a recorder script; it writes each path it is given
// to a FIFO, so the test waits for the hand-over without sleeping.
TEST(file_commands, open_dir_hands_only_directories_to_the_default_handler) {
  test::test_log_file();
  test::TempDir tmp;
  fs::path fifo = tmp.path() / "opened";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::path script = tmp.path() / "recorder.sh";
  // Writes its first argument with a line end, so a path that arrived split into several words
  // would be recorded cut short.
  write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + fifo.string() + "'\n");
  fs::permissions(script, fs::perms(0755));
  write_text(tmp.path() / "data/applications/zc-recorder.desktop",
             "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                 " %f\nMimeType=inode/directory;\n");
  write_text(tmp.path() / "config/mimeapps.list",
             "[Default Applications]\ninode/directory=zc-recorder.desktop\n");
  test::ScopedEnv env;
  // The search for a handler reads the user folders first and then the system ones. Both system
  // lists point to a folder that does not exist, so a handler installed on this machine cannot be
  // chosen.
  env.set("XDG_DATA_HOME", (tmp.path() / "data").string())
      .set("XDG_DATA_DIRS", (tmp.path() / "none").string())
      .set("XDG_CONFIG_HOME", (tmp.path() / "config").string())
      .set("XDG_CONFIG_DIRS", (tmp.path() / "none").string());
  // Opened before a handler can start. Without a writer O_NONBLOCK lets this open return at once,
  // and the script then finds a reader and does not block on its own open.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  // Spaces, a semicolon, a command substitution and quotes: a path that went through a shell
  // unquoted would be split or run.
  fs::path folder = tmp.path() / "my videos; $(rm -rf x) 'quoted'";
  fs::create_directories(folder);
  write_text(tmp.path() / "a-file.txt", "not a folder");
  test::FakeAppHandle app(tmp.path());
  // The folder comes last, after the two paths that must not reach the handler. The three answers
  // are alike, so only the recorder and the log tell them apart.
  for (const fs::path& path : {tmp.path() / "a-file.txt", tmp.path() / "missing", folder}) {
    auto answer = call(app, "open_dir", {{"path", path.string()}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, json(nullptr));
  }
  std::string received;
  while (received.find('\n') == std::string::npos) {
    pollfd p{reader, POLLIN, 0};
    // Waits up to 20 seconds for the script. The descriptor does not block, so without the poll
    // the loop would spin until the data came.
    ASSERT_GT(poll(&p, 1, 20000), 0) << "the handler was not started";
    char buffer[512];
    ssize_t n = read(reader, buffer, sizeof buffer);
    // 0 means that no writer has the FIFO open and -1 that nothing is there yet; neither adds to
    // the text, and the loop asks again until the line end arrives.
    if (n > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(reader);
  // Equality, not a search, so a path handed over for the file or the missing folder before this
  // one would fail the test.
  EXPECT_EQ(received, folder.string() + "\n");
  std::string log = test::read_test_log();
  EXPECT_NE(test::log_line_with(log, "open_dir: " + (tmp.path() / "a-file.txt").string()), "");
  EXPECT_NE(test::log_line_with(log, "open_dir: " + folder.string()), "");
}

TEST(file_commands, get_uid_answers_the_kept_machine_identifier) {
  test::TempDir tmp;
  test::FakeAppHandle app(tmp.path());
  auto answer = call(app, "get_uid", json::object());
  const Result<std::string>& id = machine_id();
  // A machine may have no readable identifier. The command must then pass on the same error, so
  // the test holds in both situations.
  EXPECT_EQ(answer.ok, id.ok());
  EXPECT_EQ(answer.value, id.ok() ? json(*id) : json(id.error()));
}

}  // namespace
}  // namespace zc
