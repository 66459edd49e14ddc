#pragma once
// The helper-program package the stand-in offers: a zip holding ffmpeg/bin/ffmpeg,
// ffmpeg/bin/ffprobe and ffmpeg/bin/ffplay, copied from the system's own programs.

#include <filesystem>
#include <string>

namespace zc::standin {

// The archive's bytes (deflate, written as a stream with data descriptors, the way zip tools
// that cannot seek write it). Throws when a program is missing.
std::string build_program_archive(const std::filesystem::path& programs_dir);

}  // namespace zc::standin
