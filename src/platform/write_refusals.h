#pragma once
// The reasons for which a file system refuses to write a file: the failure is the folder's, and
// any other program writing there meets it alike.

#include <string_view>

namespace zc::platform {

// Whether `reason` is the system's description of such a refusal ("No space left on device",
// "File too large", "Stale file handle" and the like), as ffmpeg reports it.
bool is_write_refusal(std::string_view reason);

}  // namespace zc::platform
