#pragma once
// Small media files made at test time with the system's ffmpeg from its lavfi sources.

#include <filesystem>
#include <string>
#include <vector>

namespace zc::test {

// Runs the system's ffmpeg with `arguments` and then the output file; throws when it fails.
void make_media(const std::filesystem::path& file, const std::vector<std::string>& arguments);

// A clip of `seconds` with a 160x120 test picture at 25 frames per second and a tone.
void make_clip(const std::filesystem::path& file, double seconds);

}  // namespace zc::test
