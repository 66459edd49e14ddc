/*
 * Signs data with freshly made test keys, then checks that the minisign readers and verifiers
 * accept it and give the exact reason when something is changed. Key and signature text is parsed
 * first, and the parsed values go on to verify_minisign for data in memory or verify_minisign_file
 * for data on disk. Prehashed and legacy signatures must meet the same expectations. The last test
 * exchanges files with the installed minisign program, which would expose a mistake shared by the
 * test signer and the verifier.
 */
#include "service/minisign.h"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "minisign_signer.h"
#include "support/helper_programs.h"
#include "support/temp_dir.h"

namespace zc {
namespace {

// The temporary stream closes at the end of the statement, so the bytes are written out before a
// verifier or another program opens the file. Opening also empties the file, so one path can serve
// many cases.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The key is parsed before the signature, and both before any verification, so the status carries
// the error of the first step that fails.
Status verify_files(std::string_view public_key_file, std::string_view signature_file,
                    std::string_view data) {
  auto key = read_minisign_public_key(public_key_file);
  if (!key) {
    return std::move(key).take_error();
  }
  auto signature = read_minisign_signature(signature_file);
  if (!signature) {
    return std::move(signature).take_error();
  }
  return verify_minisign(*key, *signature, data);
}

// Replaces the line `index` of a file's text.
std::string with_line(std::string text, std::size_t index, std::string_view line) {
  // Each round moves past one more newline, so index 2 ends at the first character of the third
  // line. The text must have that many lines: a failed find gives npos, and npos + 1 wraps to 0.
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    start = text.find('\n', start) + 1;
  }
  // The newline stays outside the replaced range, which keeps the line count. On a last line
  // without one, end is npos and replace stops at the end of the text.
  std::size_t end = text.find('\n', start);
  return text.replace(start, end - start, line);
}

TEST(minisign, signatures_verify_only_for_their_data_comment_and_key) {
  auto keys = tools::make_minisign_key_pair();
  auto other = tools::make_minisign_key_pair();
  auto same_id = tools::make_minisign_key_pair();
  // With equal ids the comparison of ids passes, so the signature check itself has to turn this
  // key down. The plain other key fails earlier, with the error that names both ids.
  same_id.key_id = keys.key_id;
  const std::string data = "package bytes\n";
  const std::string pub = tools::minisign_public_key_file(keys);
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    std::string sig = tools::minisign_sign(keys, data, "timestamp:1\tfile:pkg", prehashed);
    struct Case {
      std::string name, pub, sig, data, error;
    } cases[] = {
        {"valid", pub, sig, data, ""},
        {"other data", pub, sig, data + "x", "the signature does not match the data"},
        {"changed trusted comment", pub, with_line(sig, 2, "trusted comment: timestamp:2"), data,
         "the trusted comment does not match its signature"},
        {"other key", tools::minisign_public_key_file(other), sig, data,
         fmt::format("the signature was made with key {}, not with key {}",
                     key_id_text(keys.key_id), key_id_text(other.key_id))},
        {"other key with the same id", tools::minisign_public_key_file(same_id), sig, data,
         "the signature does not match the data"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Status verified = verify_files(c.pub, c.sig, c.data);
      EXPECT_EQ(verified.ok() ? "" : verified.error(), c.error);
      write_file(dir.path() / "data", c.data);
      Status from_file =
          verify_minisign_file(read_minisign_public_key(c.pub).value(),
                               read_minisign_signature(c.sig).value(), dir.path() / "data");
      EXPECT_EQ(from_file.ok() ? "" : from_file.error(), c.error);
    }
  }
}

// Files are read in pieces: sizes around the piece's length, and a change in the last byte.
TEST(minisign, files_verify_whatever_their_size) {
  auto keys = tools::make_minisign_key_pair();
  auto key = read_minisign_public_key(tools::minisign_public_key_file(keys)).value();
  test::TempDir dir;
  auto file = dir.path() / "data";
  for (std::size_t size : {0, 1, 65535, 65536, 65537, 300000}) {
    for (bool prehashed : {true, false}) {
      SCOPED_TRACE(fmt::format("{} bytes, {}", size, prehashed ? "prehashed" : "legacy"));
      std::string data(size, 'd');
      for (std::size_t i = 0; i < size; ++i) {
        // The pattern repeats every 251 bytes, which does not divide 65536, so the pieces differ:
        // byte 0 holds 0 and byte 65536 holds 175. Pieces read twice or out of order would not
        // verify.
        data[i] = static_cast<char>(i * 7 % 251);
      }
      auto signature =
          read_minisign_signature(tools::minisign_sign(keys, data, "c", prehashed)).value();
      write_file(file, data);
      Status verified = verify_minisign_file(key, signature, file);
      EXPECT_TRUE(verified.ok()) << verified.error();
      if (size > 0) {
        // Flipping one bit keeps the length, so the change is seen only if the last byte really
        // reaches the check.
        data.back() ^= 1;
        write_file(file, data);
        EXPECT_EQ(verify_minisign_file(key, signature, file).error(),
                  "the signature does not match the data");
      }
    }
  }
  auto signature = read_minisign_signature(tools::minisign_sign(keys, "x", "c")).value();
  Status missing = verify_minisign_file(key, signature, dir.path() / "absent");
  EXPECT_EQ(missing.error(),
            fmt::format("cannot read {}: cannot open it", (dir.path() / "absent").string()));
  // A folder opens but cannot be read: the read failure is reported, not a mismatch.
  auto prehashed = read_minisign_signature(tools::minisign_sign(keys, "x", "c", true)).value();
  EXPECT_EQ(verify_minisign_file(key, prehashed, dir.path()).error(),
            fmt::format("cannot read {}: a read failed", dir.path().string()));
}

TEST(minisign, malformed_files_are_refused) {
  auto keys = tools::make_minisign_key_pair();
  const std::string pub = tools::minisign_public_key_file(keys);
  const std::string sig = tools::minisign_sign(keys, "d", "c");
  // These nine bytes begin with the expected letters and encode to valid base64, so decoding
  // passes and the length is what gets refused.
  const std::string short_key = encode_base64("Ed1234567");
  // key_file selects the reader that gets the text. The three-line signature is cut by searching
  // backwards from just before the final newline, which finds the end of line three. The unknown
  // algorithm case keeps the full 74 bytes of a signature line, so its two leading letters are
  // what is refused.
  struct Case {
    std::string name;
    bool key_file;
    std::string text, error;
  } cases[] = {
      {"key without comment", true, with_line(pub, 0, "comment: x"),
       "a public key file has an untrusted comment line and a key line"},
      {"key line not base64", true, with_line(pub, 1, "not*base64"),
       "the public key is not valid base64"},
      {"key too short", true, with_line(pub, 1, short_key),
       "the public key is not an Ed25519 minisign key"},
      {"key file of one line", true, pub.substr(0, pub.find('\n')),
       "a public key file has an untrusted comment line and a key line"},
      {"signature of three lines", false, sig.substr(0, sig.rfind('\n', sig.size() - 2)),
       "a signature file has an untrusted comment, a signature, a trusted comment and a global "
       "signature line"},
      {"unknown algorithm", false, with_line(sig, 1, encode_base64("Xx" + std::string(72, 'a'))),
       "the signature uses an unknown algorithm"},
      {"short global signature", false, with_line(sig, 3, encode_base64("abc")),
       "the global signature line is not a signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = c.key_file ? read_minisign_public_key(c.text).error()
                                   : read_minisign_signature(c.text).error();
    EXPECT_EQ(error, c.error);
  }
  // Files written with CR LF line ends read the same.
  std::string crlf;
  // Each LF becomes CR LF in the signature alone; the key keeps its LF ends.
  for (char ch : sig) {
    crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  }
  EXPECT_TRUE(verify_files(pub, crlf, "d").ok());
}

// Debian's minisign and this module agree on keys and signatures in both directions.
TEST(minisign, agrees_with_the_minisign_program) {
  test::TempDir dir;
  auto at = [&](std::string_view name) { return (dir.path() / name).string(); };
  auto run = [](const std::string& command) {
    // The call waits for the command to finish, so files it writes can be read afterwards. Zero
    // means success, and the redirection hides the program's own messages.
    return std::system((command + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(run("minisign -v"), 0) << "scripts/setup.sh installs minisign";
  write_file(at("data"), "the package\n");

  auto keys = tools::make_minisign_key_pair();
  write_file(at("ours.pub"), tools::minisign_public_key_file(keys));
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    write_file(at("ours.sig"), tools::minisign_sign(keys, "the package\n", "ours", prehashed));
    EXPECT_EQ(run(fmt::format("minisign -V -p {} -m {} -x {}", at("ours.pub"), at("data"),
                              at("ours.sig"))),
              0);
    write_file(at("changed"), "the package!\n");
    EXPECT_NE(run(fmt::format("minisign -V -p {} -m {} -x {}", at("ours.pub"), at("changed"),
                              at("ours.sig"))),
              0);
  }

  // -W makes a key without a password, so the program does not stop to ask for one.
  ASSERT_EQ(run(fmt::format("minisign -G -W -p {} -s {}", at("theirs.pub"), at("theirs.key"))), 0);
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    // -l asks for a legacy signature, and without it a prehashed one is expected. The comment is
    // quoted because the shell splits the command at spaces.
    ASSERT_EQ(
        run(fmt::format("minisign -S {} -s {} -m {} -x {} -t 'their comment'",
                        prehashed ? "" : "-l", at("theirs.key"), at("data"), at("theirs.sig"))),
        0);
    auto signature = read_minisign_signature(test::read_file_text(at("theirs.sig")));
    ASSERT_TRUE(signature.ok()) << signature.error();
    EXPECT_EQ(signature->prehashed, prehashed);
    EXPECT_EQ(signature->trusted_comment, "their comment");
    EXPECT_TRUE(verify_files(test::read_file_text(at("theirs.pub")),
                             test::read_file_text(at("theirs.sig")), "the package\n")
                    .ok());
    EXPECT_FALSE(verify_files(test::read_file_text(at("theirs.pub")),
                              test::read_file_text(at("theirs.sig")), "the package?\n")
                     .ok());
  }
}

}  // namespace
}  // namespace zc
