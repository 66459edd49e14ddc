#pragma once
// The sound of a variant: the background music file and the entries of the audio chain.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/random_source.h"
#include "engine/request_model.h"

namespace zc {

// Whether a music folder's file of this name can be drawn: mp3, wav, ogg, m4a, aac or flac, in
// any case.
bool is_music_file(const std::filesystem::path& path);

// `music_file` itself when it is not a folder; otherwise one of the folder's music files
// (mp3, wav, ogg, m4a, aac, flac in any case), drawn at random.
Result<std::string> select_music_file(const std::string& music_file, RandomSource& random);

// The graph entries that make "[aout]": none, the source's sped-up sound, the source mixed
// with the music of input `music_input`, or the music alone for a source without sound. Draws
// the music volume, then the source volume when there is a source sound to change.
std::vector<std::string> audio_chain(const AudioOptions& options, double speed,
                                     bool source_has_audio, std::optional<int> music_input,
                                     RandomSource& random);

}  // namespace zc
