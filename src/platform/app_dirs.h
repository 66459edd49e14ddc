#pragma once
// Where the application keeps its files, and the platform's naming of programs and lists.

#include <filesystem>
#include <string_view>

namespace zc::platform {

inline constexpr std::string_view kAppIdentifier = "com.quandrell.zephyr-cast";

// The platform name sent to the service and written into tickets.
inline constexpr std::string_view kPlatformName = "linux";

// Separator of the entries of PATH.
inline constexpr char kPathListSeparator = ':';

// Appended to a program's name to give its file name ("ffmpeg" -> "ffmpeg").
inline constexpr std::string_view kExecutableSuffix = "";

// The application-data directory of the identifier: $XDG_DATA_HOME/<identifier>, by default
// ~/.local/share/<identifier>. The same folder serves the back end and the page.
std::filesystem::path app_data_dir();

}  // namespace zc::platform
