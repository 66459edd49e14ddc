// A render request as the page sends it: the bytes are parsed and read as the request, and the
// command line that the builder makes of it is checked for what the builder promises of every
// argument list: no argument holds a NUL; every file that an input names is one of the
// request's; the filter graph parses as ffmpeg parses it, into the builder's own filters, with
// the request's texts reaching their filters unchanged; every number in an expression is
// finite. The draws come from a scripted source that takes the ends and the middle of each
// range, where the arithmetic is most at risk.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "engine/ffmpeg_builder.h"
#include "engine/random_source.h"
#include "engine/request_model.h"
#include "fuzz_check.h"
#include "platform/fonts.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define ZC_FUZZ_LSAN 1
#endif
#endif

namespace {

using zc::fuzz::text_of;

// Each draw takes the low end, the high end or the middle, in a sequence fixed by the input.
class EdgeRandom : public zc::RandomSource {
 public:
  explicit EdgeRandom(std::uint64_t seed) : state_(seed) {}

  double uniform(double a, double b) override {
    switch (next()) {
      case 0:
        return a;
      case 1:
        return b;
      default:
        return a + (b - a) / 2;
    }
  }
  std::int32_t integer(std::int32_t a, std::int32_t b) override {
    std::int64_t low = std::min(a, b);
    std::int64_t high = std::max(a, b);
    switch (next()) {
      case 0:
        return static_cast<std::int32_t>(low);
      case 1:
        return static_cast<std::int32_t>(high);
      default:
        return static_cast<std::int32_t>(low + (high - low) / 2);
    }
  }
  std::size_t index_below(std::size_t n) override { return n == 0 || next() == 0 ? 0 : n - 1; }

 private:
  int next() {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    return static_cast<int>((state_ >> 33) % 3);
  }
  std::uint64_t state_;
};

std::uint64_t seed_of(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037u;
  for (unsigned char c : bytes) {
    hash = (hash ^ c) * 1099511628211u;
  }
  return hash;
}

std::string without_nul(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\0') {
      out += c;
    }
  }
  return out;
}

// ---- ffmpeg's reading of a filter graph (libavutil's av_get_token, libavfilter's graph and
// option parsers), written from their documented syntax ----

constexpr std::string_view kBlanks = " \n\t\r";

// A token up to one of `term`: blanks skipped before it, a backslash takes the next character,
// single quotes take everything up to the next quote, and unprotected blanks at its end drop.
std::string get_token(std::string_view& p, std::string_view term) {
  while (!p.empty() && kBlanks.find(p.front()) != std::string_view::npos) {
    p.remove_prefix(1);
  }
  std::string out;
  std::size_t kept = 0;  // the end of the last protected character
  while (!p.empty() && term.find(p.front()) == std::string_view::npos) {
    char c = p.front();
    p.remove_prefix(1);
    if (c == '\\' && !p.empty()) {
      out += p.front();
      p.remove_prefix(1);
      kept = out.size();
    } else if (c == '\'') {
      while (!p.empty() && p.front() != '\'') {
        out += p.front();
        p.remove_prefix(1);
      }
      if (!p.empty()) {
        p.remove_prefix(1);
        kept = out.size();
      }
    } else {
      out += c;
    }
  }
  while (out.size() > kept && kBlanks.find(out.back()) != std::string_view::npos) {
    out.pop_back();
  }
  return out;
}

void skip_blanks(std::string_view& p) {
  while (!p.empty() && kBlanks.find(p.front()) != std::string_view::npos) {
    p.remove_prefix(1);
  }
}

struct Filter {
  std::string name;
  std::optional<std::string> args;
};

// Pad labels "[name]"; false on an empty or unclosed one.
bool skip_labels(std::string_view& p) {
  while (!p.empty() && p.front() == '[') {
    p.remove_prefix(1);
    std::string name = get_token(p, "]");
    if (name.empty() || p.empty() || p.front() != ']') {
      return false;
    }
    p.remove_prefix(1);
    skip_blanks(p);
  }
  return true;
}

std::optional<std::vector<Filter>> parse_graph(std::string_view p) {
  std::vector<Filter> filters;
  for (;;) {
    skip_blanks(p);
    if (!skip_labels(p)) {
      return std::nullopt;
    }
    Filter filter{get_token(p, "=,;["), std::nullopt};
    if (!p.empty() && p.front() == '=') {
      p.remove_prefix(1);
      filter.args = get_token(p, "[],;");
    }
    if (filter.name.empty() || !skip_labels(p)) {
      return std::nullopt;
    }
    filters.push_back(std::move(filter));
    skip_blanks(p);
    if (p.empty()) {
      return filters;
    }
    char separator = p.front();
    p.remove_prefix(1);
    if (separator != ',' && separator != ';') {
      return std::nullopt;
    }
  }
}

struct Option {
  std::string key;  // empty for a value given by position
  std::string value;
};

bool is_key_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '/' ||
         c == '.';
}

// "key=value" or a value alone, separated by ":".
std::vector<Option> parse_options(std::string_view p) {
  std::vector<Option> options;
  while (!p.empty()) {
    Option option;
    std::string_view rest = p;
    skip_blanks(rest);
    std::size_t key_end = 0;
    while (key_end < rest.size() && is_key_char(rest[key_end])) {
      ++key_end;
    }
    std::string_view after = rest.substr(key_end);
    skip_blanks(after);
    if (!after.empty() && after.front() == '=') {
      option.key = std::string(rest.substr(0, key_end));
      p = after.substr(1);
    }
    option.value = get_token(p, ":");
    options.push_back(std::move(option));
    if (!p.empty()) {
      p.remove_prefix(1);
    }
  }
  return options;
}

// drawtext's expansion of its text: a backslash takes the next character, "%{" starts an
// expansion (none when the text is the request's own) and "%%" is a percent sign.
std::optional<std::string> drawtext_expanded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (text[i] == '%') {
      if (i + 1 < text.size() && text[i + 1] == '{') {
        return std::nullopt;
      }
      if (i + 1 < text.size() && text[i + 1] == '%') {
        ++i;
      }
      out += '%';
    } else {
      out += text[i];
    }
  }
  return out;
}

// The filters that the builder puts into a graph; none of them opens a file the request does
// not name.
const std::set<std::string, std::less<>> kBuilderFilters = {
    "acopy",     "amix",     "atempo", "colorchannelmixer",
    "crop",      "drawtext", "eq",     "fade",
    "format",    "fps",      "hqdn3d", "hstack",
    "noise",     "overlay",  "scale",  "setpts",
    "subtitles", "unsharp",  "volume", "vstack",
    "zoompan"};

// No word of `expression` is a non-finite number.
bool finite_numbers(std::string_view expression) {
  std::string word;
  auto finite_word = [&] {
    std::string lower;
    for (char c : word) {
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    word.clear();
    return lower != "nan" && lower != "inf" && lower != "infinity";
  };
  for (char c : expression) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      word += c;
    } else if (!finite_word()) {
      return false;
    }
  }
  return finite_word();
}

void check_graph(const std::string& graph, const zc::PrepareFFmpegRequest& request) {
  auto filters = parse_graph(graph);
  FUZZ_CHECK(filters.has_value());
  for (const Filter& filter : *filters) {
    FUZZ_CHECK(kBuilderFilters.contains(filter.name));
    std::set<std::string> keys;
    for (const Option& option : parse_options(filter.args.value_or(""))) {
      const std::string& key = option.key;
      // A text of the request that added an option would name one twice, or none for drawtext.
      FUZZ_CHECK(key.empty() ? filter.name != "drawtext" : keys.insert(key).second);
      if (filter.name == "drawtext" && key == "text") {
        auto shown = drawtext_expanded(option.value);
        FUZZ_CHECK(shown.has_value());
        FUZZ_CHECK(*shown == without_nul(request.options.scrolling_text_options.text.value()));
      } else if (filter.name == "drawtext" && (key == "fontfile" || key == "fontcolor")) {
        // the platform's font, and the request's colour as a token
      } else if (filter.name == "drawtext" && key == "boxcolor") {
        // The colour is the request's; its opacity is a number.
        FUZZ_CHECK(finite_numbers(option.value.substr(option.value.rfind('@') + 1)));
      } else if (filter.name == "subtitles" && (key.empty() || key == "filename")) {
        FUZZ_CHECK(option.value == without_nul(request.video.subtitle_info.value().path));
      } else if (filter.name == "subtitles" && key == "force_style") {
        // a style text of the builder's, with colours converted from the request's
      } else {
        FUZZ_CHECK(finite_numbers(option.value));
      }
    }
  }
}

// `arg`, as an input names a file, is the file of `path` or of a file directly inside the
// folder `path` (the music folder).
bool names_file(const std::string& arg, const std::string& path, bool folder) {
  if (arg == zc::file_arg(path)) {
    return true;
  }
  std::string prefix = zc::file_arg(path);
  if (!folder || !arg.starts_with(prefix)) {
    return false;
  }
  std::string_view rest = std::string_view(arg).substr(prefix.size());
  if (!prefix.ends_with('/')) {
    if (!rest.starts_with('/')) {
      return false;
    }
    rest.remove_prefix(1);
  }
  return !rest.empty() && rest.find('/') == std::string_view::npos;
}

bool request_input(const std::string& arg, const zc::PrepareFFmpegRequest& request) {
  const zc::FFmpegOptions& o = request.options;
  if (names_file(arg, request.video.path, false)) {
    return true;
  }
  for (const auto* path :
       {&o.video_concat_options.concat_video_path, &o.watermark_options.watermark_file}) {
    if (*path && names_file(arg, **path, false)) {
      return true;
    }
  }
  return o.audio_options.music_file && names_file(arg, *o.audio_options.music_file, true);
}

void check_args(const zc::FfmpegArgs& built, const zc::PrepareFFmpegRequest& request) {
  const std::vector<std::string>& args = built.args;
  FUZZ_CHECK(std::isfinite(built.output_duration) && built.output_duration > 0);
  FUZZ_CHECK(!args.empty() && args.back() == zc::file_arg(request.output_path));
  for (std::size_t i = 0; i < args.size(); ++i) {
    FUZZ_CHECK(args[i].find('\0') == std::string::npos);
    if (i + 1 == args.size()) {
      break;
    }
    const std::string& value = args[i + 1];
    if (args[i] == "-i") {
      FUZZ_CHECK(request_input(value, request));
    } else if (args[i] == "-filter_complex") {
      check_graph(value, request);
    } else if (args[i] == "-t") {
      double seconds = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      FUZZ_CHECK(error == std::errc() && end == value.data() + value.size());
      FUZZ_CHECK(std::isfinite(seconds) && seconds > 0);
    }
  }
}

// fontconfig leaks the tables of its first configuration parse (scripts/sanitizers/lsan.supp
// names them); the fuzzer records allocations with the fast unwinder, whose stacks end inside
// fontconfig, so that parse is made once with leak checking off.
void load_fonts() {
#ifdef ZC_FUZZ_LSAN
  __lsan::ScopedDisabler not_checked;
#endif
  zc::platform::overlay_font_for("");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool fonts_loaded = (load_fonts(), true);
  (void)fonts_loaded;
  std::string_view text = text_of(data, size);
  auto value = zc::parse_json_document(text, zc::DuplicateKeys::last_wins);
  if (!value) {
    return 0;
  }
  auto request = zc::read_prepare_ffmpeg_request(*value);
  if (!request) {
    FUZZ_CHECK(!request.error().empty());
    return 0;
  }
  const zc::PictureSize clip_size{1280, 720};
  for (const std::string encoder : {"libx264", "h264_nvenc"}) {
    EdgeRandom random(seed_of(text));
    auto built = zc::build_ffmpeg_args(*request, encoder, random,
                                       zc::needs_joined_clip_size(*request)
                                           ? std::optional<zc::PictureSize>(clip_size)
                                           : std::nullopt);
    if (!built) {
      FUZZ_CHECK(!built.error().empty());
      continue;
    }
    check_args(*built, *request);
  }
  return 0;
}
