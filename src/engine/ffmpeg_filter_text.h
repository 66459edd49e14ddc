#pragma once
// Texts placed into an ffmpeg filter graph, and the fixed-decimal number form of its templates.
//
// A value inside the graph passes two parsers before its filter sees it: the graph parser
// (quotes and backslashes; "[", "]", ",", ";" end a filter) and the filter's option parser
// (quotes and backslashes; ":" ends a value). drawtext expands "%{...}" and backslashes once
// more. The helpers escape for every level a value passes, so that any text reaches its filter
// unchanged and can never add filters or options. NUL characters, which no command-line
// argument can carry, are dropped.

#include <string>
#include <string_view>

namespace zc {

// The exact value rounded to `decimals` decimals (ties to even) and written with all of them:
// 15.2 with 3 gives "15.200". NaN and infinities give "NaN", "inf" and "-inf".
std::string fixed_float_text(double value, int decimals);

// An option value placed between single quotes: a path ("D:\subs\a.srt" gives
// "D\:\\subs\\a.srt") or a style text.
std::string escape_quoted_option(std::string_view text);

// The overlay text, placed between the single quotes of drawtext's text option:
// "Hi: A" gives "Hi\: A"; "50%" gives "50\\%".
std::string escape_drawtext_text(std::string_view text);

// An option value written without quotes, such as a colour: "#FFFFFF" stays as it is.
std::string escape_option_token(std::string_view text);

}  // namespace zc
