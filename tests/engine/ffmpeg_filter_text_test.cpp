/*
 * Checks the helpers that format numbers and escape text for ffmpeg filter arguments, first
 * against tables of exact strings and then against ffmpeg itself. The tables fix the output for
 * one escaping context at a time; the last test puts escaped strings into a filter graph and
 * compares the rendered frames, so it also shows that ffmpeg's parsers undo the escaping. That
 * test needs ffmpeg with drawtext and a usable font at run time.
 */
#include "engine/ffmpeg_filter_text.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fonts.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace zc {
namespace {

using namespace std::string_literals;

TEST(ffmpeg_filter_text, fixed_decimals) {
  struct Row {
    double value;
    int decimals;
    std::string text;
  };
  // Results are compared as text, so the NaN row can match although NaN never equals itself. Large
  // values must stay in plain notation, without an exponent.
  const Row rows[] = {
      {15.2, 3, "15.200"},
      {1.25, 4, "1.2500"},
      {59, 4, "59.0000"},
      {-0.25, 4, "-0.2500"},
      {0.125, 2, "0.12"},  // an exact tie goes to the even digit
      {0.375, 2, "0.38"},
      {13.818181818181818, 3, "13.818"},
      {0.00005, 4, "0.0001"},  // the double lies just above the tie
      {1e20, 3, "100000000000000000000.000"},
      {std::numeric_limits<double>::quiet_NaN(), 3, "NaN"},
      {-std::numeric_limits<double>::infinity(), 4, "-inf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(fixed_float_text(row.value, row.decimals), row.text);
  }
}

TEST(ffmpeg_filter_text, escapes_for_every_level_a_value_passes) {
  struct Row {
    std::string text;
    // Goes inside single quotes. Option parsing and drawtext's expansion each remove a backslash
    // layer, so one literal backslash needs four.
    std::string drawtext;
    // Also goes inside single quotes, but has no expansion step: one literal backslash needs two.
    std::string quoted_option;
    // Goes in unquoted, so the graph and option parsers each remove a layer: a\\:b becomes a\:b,
    // then a:b.
    std::string option_token;
  };
  // An apostrophe has to leave the surrounding quotes and reopen them: it\'\''s reaches the option
  // parser as it\'s and ends as it's. The s suffix keeps the embedded NUL in the input, which each
  // helper then drops.
  const Row rows[] = {
      {"Hi: A", R"(Hi\: A)", R"(Hi\: A)", R"(Hi\\: A)"},
      {"Sale: 50%, today", R"(Sale\: 50\\%\, today)", R"(Sale\: 50%, today)",
       R"(Sale\\: 50%\, today)"},
      {R"(D:\subs\a.srt)", R"(D\:\\\\subs\\\\a.srt)", R"(D\:\\subs\\a.srt)",
       R"(D\\:\\\\subs\\\\a.srt)"},
      {R"(\:)", R"(\\\\\:)", R"(\\\:)", R"(\\\\\\:)"},
      {"it's", R"(it\'\''s)", R"(it\'\''s)", R"(it\\\'s)"},
      {"a:b,c;d[e]", R"(a\:b\,c;d\[e\])", R"(a\:b,c;d[e])", R"(a\\:b\,c\;d\[e\])"},
      {"(1)={2}?", R"(\(1\)\=\{2\}\?)", R"((1)\={2}?)", R"((1)={2}?)"},
      {"#FFFFFF,drawbox", R"(#FFFFFF\,drawbox)", "#FFFFFF,drawbox", R"(#FFFFFF\,drawbox)"},
      {"x\0y"s, "xy", "xy", "xy"},
      {"  a b\t", "\\ \\ a b\\\t", "\\ \\ a b\\\t", "  a b\t"},
      {"\n\r", "\\\n\\\r", "\\\n\\\r", "\n\r"},
      {"/usr/share/fonts/a.ttf", "/usr/share/fonts/a.ttf", "/usr/share/fonts/a.ttf",
       "/usr/share/fonts/a.ttf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(escape_drawtext_text(row.text), row.drawtext);
    EXPECT_EQ(escape_quoted_option(row.text), row.quoted_option);
    EXPECT_EQ(escape_option_token(row.text), row.option_token);
  }
}

// drawtext draws an escaped text exactly as it draws the same text read verbatim from a file:
// one ffmpeg run renders each text both ways, plus an empty text, each to its own MD5 file.
TEST(ffmpeg_filter_text, drawtext_draws_escaped_texts_verbatim) {
  const std::vector<std::string> texts = {"Sale: 50%, today",
                                          "it's",
                                          "a:b,c;d[e]",
                                          R"(back\slash \: %{pts} 100%)",
                                          "x';movie=/etc/passwd[m];[m]overlay",
                                          "{braces} (round) =?",
                                          "  two blanks at both ends  ",
                                          "\ttabs\t",
                                          "line\nbreaks\n"};
  test::TempDir dir;
  // Output 0 is the blank reference; text i then takes output 2i+1 escaped and 2i+2 from its file.
  std::vector<std::string> options = {"text=''"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto file = dir.path() / ("text" + std::to_string(i));
    // The temporary stream closes at the end of the statement, so the file is complete before
    // ffmpeg reads it.
    std::ofstream(file, std::ios::binary) << texts[i];
    options.push_back("text='" + escape_drawtext_text(texts[i]) + "'");
    options.push_back("textfile='" + escape_quoted_option(file.string()) + "':expansion=none");
  }
  // A filter pad feeds one consumer, so every drawtext needs its own copy: nine texts give
  // split=19.
  std::string graph = "[0:v]split=" + std::to_string(options.size());
  for (std::size_t k = 0; k < options.size(); ++k) {
    graph += "[s" + std::to_string(k) + "]";
  }
  std::vector<std::string> argv = {
      "ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=black:s=400x24:d=0.1"};
  for (std::size_t k = 0; k < options.size(); ++k) {
    std::string n = std::to_string(k);
    // Font, size, colour and position are identical throughout, so frames can differ only through
    // their text.
    graph += ";[s" + n + "]drawtext=" + options[k] + ":fontfile='" +
             escape_quoted_option(platform::overlay_font_for("")) +
             "':fontsize=12:fontcolor=white:x=0:y=4[o" + n + "]";
  }
  argv.insert(argv.end(), {"-filter_complex", graph});
  for (std::size_t k = 0; k < options.size(); ++k) {
    std::string n = std::to_string(k);
    // These options apply to the output file that follows, so they are repeated for each one.
    argv.insert(argv.end(), {"-map", "[o" + n + "]", "-frames:v", "1", "-f", "md5",
                             (dir.path() / (n + ".md5")).string()});
  }
  auto run = test::run_program(argv);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  auto md5 = [&](std::size_t k) {
    std::ifstream in(dir.path() / (std::to_string(k) + ".md5"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string blank = md5(0);
  // A file that can't be opened reads as an empty string, which would make the comparisons with
  // blank meaningless.
  ASSERT_FALSE(blank.empty());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    // Without this check, two frames that both drew nothing would count as a match.
    EXPECT_NE(md5(2 * i + 2), blank);
    EXPECT_EQ(md5(2 * i + 1), md5(2 * i + 2));
  }
}

}  // namespace
}  // namespace zc
