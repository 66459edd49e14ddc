#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>

#include <array>
#include <vector>

namespace zc::platform {
namespace {

// From fonts-dejavu-core, fonts-noto-cjk and fonts-noto-core; the first is the default.
constexpr std::array<const char*, 4> kOverlayFonts = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf",
};

// The characters that each font has glyphs for, from fontconfig's list of the installed
// fonts; none for a font it does not list.
std::array<FcCharSet*, kOverlayFonts.size()> load_charsets() {
  std::array<FcCharSet*, kOverlayFonts.size()> charsets{};
  // Held for the life of the process: the charsets may live in its cache.
  static FcConfig* const config = FcInitLoadConfigAndFonts();
  if (!config) {
    return charsets;
  }
  FcObjectSet* objects = FcObjectSetBuild(FC_CHARSET, nullptr);
  for (std::size_t i = 0; i < kOverlayFonts.size(); ++i) {
    FcPattern* pattern = FcPatternBuild(nullptr, FC_FILE, FcTypeString, kOverlayFonts[i], FC_INDEX,
                                        FcTypeInteger, 0, nullptr);
    FcFontSet* fonts = FcFontList(config, pattern, objects);
    FcCharSet* charset = nullptr;
    if (fonts && fonts->nfont > 0 &&
        FcPatternGetCharSet(fonts->fonts[0], FC_CHARSET, 0, &charset) == FcResultMatch) {
      charsets[i] = FcCharSetCopy(charset);
    }
    if (fonts) {
      FcFontSetDestroy(fonts);
    }
    FcPatternDestroy(pattern);
  }
  FcObjectSetDestroy(objects);
  return charsets;
}

}  // namespace

std::string overlay_font_for(std::string_view text) {
  static const auto charsets = load_charsets();
  std::vector<FcChar32> characters;
  auto bytes = reinterpret_cast<const FcChar8*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    FcChar32 character = 0;
    int used = FcUtf8ToUcs4(bytes + at, &character, static_cast<int>(text.size() - at));
    if (used <= 0) {
      ++at;  // not UTF-8: no font draws it
      continue;
    }
    characters.push_back(character);
    at += static_cast<std::size_t>(used);
  }
  std::size_t best = 0;
  std::size_t best_count = 0;
  for (std::size_t i = 0; i < charsets.size(); ++i) {
    if (!charsets[i]) {
      continue;
    }
    std::size_t count = 0;
    for (FcChar32 character : characters) {
      count += FcCharSetHasChar(charsets[i], character) ? 1 : 0;
    }
    if (count > best_count) {
      best = i;
      best_count = count;
    }
  }
  return kOverlayFonts[best];
}

}  // namespace zc::platform
