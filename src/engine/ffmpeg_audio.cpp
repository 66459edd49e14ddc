/*
 * Chooses the background music file and writes the ffmpeg filter entries for the sound.
 * select_music_file turns a path into one file, sifting a folder with is_music_file, and
 * audio_chain turns speed, volumes and the music's input number into filter text. Both draw from
 * the caller's RandomSource, so the order of draws affects the result. A list that is not empty
 * ends in the label [aout]; an empty one means that no sound filter is needed.
 */
#include "engine/ffmpeg_audio.h"

#include <array>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "base/number_text.h"
#include "base/utf8_text.h"

namespace zc {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> kMusicExtensions = {"mp3", "wav", "ogg",
                                                              "m4a", "aac", "flac"};

}  // namespace

bool is_music_file(const fs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // A name such as `.mp3` is a hidden file without an extension, hence the test for 0. The last
  // dot counts, so `a.b.MP3` gives `mp3`.
  if (dot == std::string::npos || dot == 0) {
    return false;
  }
  std::string extension = ascii_lowercase(name.substr(dot + 1));
  if (!is_valid_utf8(extension)) {
    return false;
  }
  for (auto known : kMusicExtensions) {
    if (extension == known) {
      return true;
    }
  }
  return false;
}

Result<std::string> select_music_file(const std::string& music_file, RandomSource& random) {
  std::error_code ec;
  fs::file_status status = fs::status(music_file, ec);
  if (ec || !fs::exists(status)) {
    return error_text(fmt::format("Music directory does not exist: {}", music_file));
  }
  if (!fs::is_directory(status)) {
    // A file named directly is taken whatever its extension; is_music_file sifts only folders.
    return music_file;
  }
  fs::directory_iterator entries(music_file, ec);
  if (ec) {
    return error_text(fmt::format("Failed to read music directory: {}", ec.message()));
  }
  std::vector<std::string> found;
  // An entry that cannot be read ends the listing with what was collected.
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path& path = entries->path();
    std::error_code entry_ec;
    // Subfolders are not entered. fs::status follows symbolic links, so a link to a music file
    // counts as one.
    if (!fs::is_regular_file(fs::status(path, entry_ec)) || entry_ec || !is_music_file(path)) {
      continue;
    }
    std::string text = path.string();
    if (is_valid_utf8(text)) {
      found.push_back(std::move(text));
    }
  }
  if (found.empty()) {
    return error_text(fmt::format("No audio files found in directory: {}", music_file));
  }
  // The folder is listed in no fixed order, so the same draw can name another file elsewhere.
  return found[random.index_below(found.size())];
}

std::vector<std::string> audio_chain(const AudioOptions& options, double speed,
                                     bool source_has_audio, std::optional<int> music_input,
                                     RandomSource& random) {
  const bool sped = speed != 1.0;
  if (!music_input) {
    if (source_has_audio && sped) {
      return {fmt::format("[0:a]atempo={}[aout]", shortest_float_text(speed))};
    }
    return {};
  }
  // The options are percentages: 30 and 50 give a factor drawn between 0.3 and 0.5.
  double music_volume = random.uniform(options.background_music_volume_min / 100.0,
                                       options.background_music_volume_max / 100.0);
  std::string music_volume_text = shortest_float_text(music_volume);
  // Without a sound of the source, the music alone is the sound.
  if (!source_has_audio) {
    // `speed` is not used here: it changes the tempo of the source only, and the music keeps its
    // own.
    return {fmt::format("[{}:a]volume={}[aout]", *music_input, music_volume_text)};
  }
  std::string source;
  if (options.adjust_volume) {
    double volume =
        random.uniform(options.volume_level_min / 100.0, options.volume_level_max / 100.0);
    source = sped ? fmt::format("[0:a]volume={},atempo={}[a0]", shortest_float_text(volume),
                                shortest_float_text(speed))
                  : fmt::format("[0:a]volume={}[a0]", shortest_float_text(volume));
  } else {
    // acopy leaves the sound as it is and only gives it the label [a0], which the mix below needs
    // in every case.
    source = sped ? fmt::format("[0:a]atempo={}[a0]", shortest_float_text(speed))
                  : std::string("[0:a]acopy[a0]");
  }
  // The mix lasts as long as the endless music, so that every sample of the source is mixed
  // and the sound reaches the end of the picture; the output duration cuts it.
  return {std::move(source), fmt::format("[{}:a]volume={}[a1]", *music_input, music_volume_text),
          "[a0][a1]amix=inputs=2:duration=longest[aout]"};
}

}  // namespace zc
