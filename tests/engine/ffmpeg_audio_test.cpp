/*
 * Checks how a music file is picked from a path and which audio filter entries come out of a set
 * of options. Both functions under test take a random source, so each test scripts the answers and
 * then compares the recorded calls: a draw that is missing, extra or out of order fails even when
 * the result looks right. The file tests work on real folders in a temporary directory, while the
 * chain test is a table that touches no files.
 */
#include "engine/ffmpeg_audio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scripted_random.h"
#include "support/temp_dir.h"

namespace zc {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
  std::ofstream(path) << "x";
}

TEST(ffmpeg_audio, picks_only_music_files_of_a_folder) {
  test::TempDir dir;
  touch(dir.path() / "notes.txt");
  touch(dir.path() / "cover.jpg");
  // A leading dot begins a hidden file's name and not an extension, so std::filesystem gives this
  // path an empty extension.
  touch(dir.path() / ".mp3");
  touch(dir.path() / "noextension");
  // The byte 0xFF never occurs in UTF-8, so this name has a music extension but is not valid text.
  touch(dir.path() / "bad\xff.ogg");
  fs::create_directory(dir.path() / "x.flac");
  touch(dir.path() / "Song.MP3");
  // The link has a music extension, but its target is never created.
  fs::create_symlink(dir.path() / "missing.wav", dir.path() / "dangling.wav");

  test::ScriptedRandom random({0});
  auto chosen = select_music_file(dir.path().string(), random);
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_EQ(*chosen, (dir.path() / "Song.MP3").string());
  // The draw was among one candidate, so the other seven entries were dropped before the random
  // source was asked.
  EXPECT_EQ(random.calls(), std::vector<std::string>{"index 1"});
}

TEST(ffmpeg_audio, draws_among_every_music_file) {
  test::TempDir dir;
  const std::vector<std::string> names = {"a.mp3", "b.wav", "c.OGG", "d.m4a", "e.aac", "f.Flac"};
  for (const auto& name : names) {
    touch(dir.path() / name);
  }
  // A link to an existing file counts as a candidate of its own: six names and the link make the 7
  // in the expected call.
  fs::create_symlink(dir.path() / "a.mp3", dir.path() / "g.mp3");
  std::vector<std::string> chosen;
  for (std::size_t i = 0; i < names.size() + 1; ++i) {
    test::ScriptedRandom random({static_cast<double>(i)});
    // The trailing slash must not change the folder of the result, which is compared below.
    auto file = select_music_file(dir.path().string() + "/", random);
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_EQ(random.calls(), std::vector<std::string>{"index 7"});
    chosen.push_back(fs::path(*file).filename().string());
    EXPECT_EQ(fs::path(*file).parent_path(), dir.path());
  }
  // The order in which a directory is listed is unspecified, so only the set of seven results can
  // be compared.
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(chosen, (std::vector<std::string>{"a.mp3", "b.wav", "c.OGG", "d.m4a", "e.aac", "f.Flac",
                                              "g.mp3"}));
}

TEST(ffmpeg_audio, music_file_failures_and_single_files) {
  test::TempDir dir;
  touch(dir.path() / "notes.txt");
  fs::create_directory(dir.path() / "empty");
  touch(dir.path() / "empty" / "song.mp3.txt");
  fs::create_directory(dir.path() / "locked");
  touch(dir.path() / "locked" / "a.mp3");
  chmod((dir.path() / "locked").c_str(), 0);
  const bool can_lock = access((dir.path() / "locked").c_str(), R_OK) != 0;  // not as root

  struct Row {
    std::string path;
    std::string result;
  };
  std::vector<Row> rows = {
      {"", "error Music directory does not exist: "},
      {(dir.path() / "nothing").string(),
       "error Music directory does not exist: " + (dir.path() / "nothing").string()},
      {(dir.path() / "empty").string(),
       "error No audio files found in directory: " + (dir.path() / "empty").string()},
      {(dir.path() / "notes.txt").string(), "ok " + (dir.path() / "notes.txt").string()},
  };
  if (can_lock) {
    rows.push_back({(dir.path() / "locked").string(),
                    "error Failed to read music directory: Permission denied"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // With no scripted answers, these rows must finish without a draw. A path to a single file
    // comes back as it is, even with a .txt extension.
    test::ScriptedRandom random({});
    auto file = select_music_file(row.path, random);
    EXPECT_EQ(file.ok() ? "ok " + *file : "error " + file.error(), row.result);
    EXPECT_TRUE(random.calls().empty());
  }
  // Without its permissions back, the folder could not be emptied by an ordinary user when the
  // temporary directory is removed.
  chmod((dir.path() / "locked").c_str(), 0700);
}

TEST(ffmpeg_audio, chain_entries) {
  // The last four numbers are percentages: 80 and 120 become the draw "uniform 0.8 1.2" for the
  // source, 20 and 40 become "uniform 0.2 0.4" for the music.
  AudioOptions defaults{true, "/music", false, 80, 120, 20, 40};
  AudioOptions adjusted = defaults;
  adjusted.adjust_volume = true;
  struct Row {
    std::string name;
    AudioOptions options;
    double speed;
    bool has_audio;
    // The index of the music among ffmpeg's inputs: 2 gives the label [2:a]. Empty means no music.
    std::optional<int> music;
    std::vector<double> answers;
    std::vector<std::string> entries;
    std::vector<std::string> calls;
  };
  const std::string amix = "[a0][a1]amix=inputs=2:duration=longest[aout]";
  const Row rows[] = {
      {"music, same volume and speed",
       defaults,
       1.0,
       true,
       1,
       {0.25},
       {"[0:a]acopy[a0]", "[1:a]volume=0.25[a1]", amix},
       {"uniform 0.2 0.4"}},
      {"music and speed",
       defaults,
       1.1,
       true,
       2,
       {0.3},
       {"[0:a]atempo=1.1[a0]", "[2:a]volume=0.3[a1]", amix},
       {"uniform 0.2 0.4"}},
      {"music and volume: the music volume is drawn first",
       adjusted,
       1.0,
       true,
       1,
       {0.4, 1.2},
       {"[0:a]volume=1.2[a0]", "[1:a]volume=0.4[a1]", amix},
       {"uniform 0.2 0.4", "uniform 0.8 1.2"}},
      {"music, volume and speed",
       adjusted,
       0.75,
       true,
       1,
       {0.2, 0.9},
       {"[0:a]volume=0.9,atempo=0.75[a0]", "[1:a]volume=0.2[a1]", amix},
       {"uniform 0.2 0.4", "uniform 0.8 1.2"}},
      {"music over a source without sound is the sound alone",
       defaults,
       1.0,
       false,
       1,
       {0.2},
       {"[1:a]volume=0.2[aout]"},
       {"uniform 0.2 0.4"}},
      {"so it is at another speed and volume, with no source volume drawn",
       adjusted,
       1.5,
       false,
       2,
       {0.3},
       {"[2:a]volume=0.3[aout]"},
       {"uniform 0.2 0.4"}},
      {"no music, speed", adjusted, 1.5, true, std::nullopt, {}, {"[0:a]atempo=1.5[aout]"}, {}},
      {"no music, volume only: the sound is not changed",
       adjusted,
       1.0,
       true,
       std::nullopt,
       {},
       {},
       {}},
      {"no music, no sound", adjusted, 1.5, false, std::nullopt, {}, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::ScriptedRandom random(row.answers);
    EXPECT_EQ(audio_chain(row.options, row.speed, row.has_audio, row.music, random), row.entries);
    EXPECT_EQ(random.calls(), row.calls);
    // An answer left over would mean that an expected draw was skipped.
    EXPECT_TRUE(random.used_all());
  }
}

}  // namespace
}  // namespace zc
