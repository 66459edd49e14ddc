#pragma once
// The font files of the text overlay.

#include <string>
#include <string_view>

namespace zc::platform {

// Among DejaVu Sans (Latin, Greek, Cyrillic, Arabic, Hebrew), Noto Sans CJK (Chinese,
// Japanese, Korean, with Latin), Noto Sans Devanagari and Noto Sans Thai, the font file that
// has glyphs for the most characters of the UTF-8 `text`; DejaVu Sans when several draw as
// many, and for a font that is not installed.
std::string overlay_font_for(std::string_view text);

}  // namespace zc::platform
