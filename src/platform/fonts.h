#pragma once
// The font file of the text overlay.

#include <string_view>

namespace zc::platform {

// DejaVu Sans from Debian's fonts-dejavu-core.
inline constexpr std::string_view kOverlayFontFile =
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

}  // namespace zc::platform
