#pragma once
// Showing a folder in the desktop's file manager.

#include <filesystem>

namespace zc::platform {

// Hands `path` to the desktop's default handler when it is a directory (following links),
// as one argument that no shell parses, and returns once the handler has been started.
// Anything else, and every failure, is ignored.
void open_folder(const std::filesystem::path& path);

}  // namespace zc::platform
