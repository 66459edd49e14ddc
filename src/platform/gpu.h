#pragma once
// Whether the machine has a GPU to draw with.

#include <filesystem>

namespace zc::platform {

// True when the folder of the kernel's graphics devices holds a render node (a name beginning
// with "renderD"), through which a GPU driver draws; without one, OpenGL is a software
// rasteriser on the CPU.
bool has_render_node(const std::filesystem::path& devices = "/dev/dri");

}  // namespace zc::platform
