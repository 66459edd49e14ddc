/*
 * Compares the filter strings built for subtitles, drawn text and watermarks with their exact
 * expected text, and has ffmpeg itself draw texts of many scripts to see that real glyphs appear.
 * The string tests feed rows of options to a builder and compare the whole result, so a changed
 * escape, number format or option order fails. Where a filter depends on chance, a scripted random
 * source hands out the row's answers in order and notes each request, so both the numbers used and
 * the ranges asked for can be checked. The drawing test needs ffmpeg and fonts for the scripts in
 * its table.
 */
#include "engine/ffmpeg_overlay.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/scripted_random.h"
#include "support/test_log.h"

namespace zc {
namespace {

// Expected for the Latin texts below: the builder has to pick this very file for them, quotes
// included.
const std::string kFont = "fontfile='/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf'";

TEST(ffmpeg_overlay, subtitle_colours) {
  struct Row {
    std::string colour;
    std::string ass;
    bool warned;
  };
  // The ASS form puts the colour bytes in reverse, after a zero byte: FF 80 00 becomes 00 80 FF.
  // Leading "#" signs are dropped and the letters keep their case. The last row has six bytes
  // after the "#" but only three characters, and still falls back to white.
  const Row rows[] = {
      {"#FF8000", "&H000080FF", false},  {"#ff8000", "&H000080ff", false},
      {"##00FF00", "&H0000FF00", false}, {"123456", "&H00563412", false},
      {"FFF", "&H00FFFFFF", true},       {"#FF80001", "&H00FFFFFF", true},
      {"", "&H00FFFFFF", true},          {"#\xC3\xA9\xC3\xA9\xC3\xA9", "&H00FFFFFF", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.colour);
    // Made anew for each row, so that one row's warning cannot satisfy the next row's check.
    test::LogCapture log;
    EXPECT_EQ(hex_to_ass_color(row.colour), row.ass);
    EXPECT_EQ(log.text().find("Invalid hex color format '" + row.colour +
                              "', using white as fallback") != std::string::npos,
              row.warned)
        << log.text();
  }
}

// The value is unescaped twice, so a quote in it needs both levels: it's becomes it\'\''s, where
// the quoting closes, an escaped quote follows and the quoting opens again, leaving \' for the
// second level. Colons, backslashes and the path's equals sign get a backslash; commas, semicolons
// and brackets are covered by the quotes.
TEST(ffmpeg_overlay, subtitle_filter_escapes_path_and_colour) {
  struct Row {
    std::string path;
    std::string colour;
    std::string filter;
  };
  const std::string style =
      ",OutlineColour=&H80000000,BackColour=&H40000000,BorderStyle=1,Outline=1,Shadow=1,"
      "MarginV=20'";
  const Row rows[] = {
      {R"(D:\subs\a.srt)", "#FFFFFF",
       R"(subtitles='D\:\\subs\\a.srt':force_style='FontName=Arial,FontSize=24,)"
       "PrimaryColour=&H00FFFFFF" +
           style},
      {"/v/it's 50% a:b,c;d[e]=f.srt", "#'a:b\\c",
       R"(subtitles='/v/it\'\''s 50% a\:b,c;d[e]\=f.srt':force_style='FontName=Arial,)"
       R"(FontSize=24,PrimaryColour=&H00\\c\:b\'\''a)" +
           style},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(subtitle_filter({true, 24, row.colour}, row.path), row.filter);
  }
}

TEST(ffmpeg_overlay, drawtext_filters) {
  // The colon in the text shows the escaping. The last two numbers are the range a speed is drawn
  // from; with scrolling off, neither they nor the direction have an effect.
  ScrollingTextOptions still{true, "Hi: A", 36,      "#A3FF7F", false, "#000000",
                             0.5,  false,   "right", 10,        20};
  auto scrolling = [&](std::string direction) {
    ScrollingTextOptions o = still;
    o.scrolling = true;
    o.scroll_direction = std::move(direction);
    return o;
  };
  ScrollingTextOptions boxed = still;
  boxed.enable_background = true;
  boxed.background_color = "##000000";
  // Each value here holds a character that would end its option or filter if it went in unescaped:
  // a quote, a comma and a colon.
  ScrollingTextOptions hostile = still;
  hostile.text = "it's";
  hostile.font_color = "#FFFFFF,drawbox";
  hostile.enable_background = true;
  hostile.background_color = "#000000:t=fill";
  hostile.background_opacity = 0.25;

  const std::string head = "drawtext=text='Hi\\: A':" + kFont + ":fontsize=36:fontcolor=#A3FF7F";
  struct Row {
    std::string name;
    ScrollingTextOptions options;
    std::vector<double> answers;
    std::string filter;
    std::vector<std::string> calls;
  };
  // A scrolling text draws its speed first and then the percentage for the other axis; a still one
  // draws x and then y. A speed is multiplied by 20 and a percentage divided by 100, so {15, 40}
  // gives t*300 and h*0.40. With "right" the text enters at the right edge and x falls; with
  // "left" it starts at -tw and x grows.
  const Row rows[] = {
      {"standing still",
       still,
       {35, 72},
       head + ":x=w*0.35:y=h*0.72",
       {"integer 10 80", "integer 10 80"}},
      {"scrolling right",
       scrolling("right"),
       {15, 40},
       head + ":x=w-mod(t*300\\,w+tw):y=h*0.40",
       {"integer 10 20", "integer 10 80"}},
      {"scrolling left",
       scrolling("left"),
       {20, 80},
       head + ":x=mod(t*400\\,w+tw)-tw:y=h*0.80",
       {"integer 10 20", "integer 10 80"}},
      {"scrolling down",
       scrolling("down"),
       {10, 10},
       head + ":x=w*0.10:y=mod(t*200\\,h+th)-th",
       {"integer 10 20", "integer 10 80"}},
      {"scrolling up",
       scrolling("up"),
       {11, 55},
       head + ":x=w*0.55:y=h-mod(t*220\\,h+th)",
       {"integer 10 20", "integer 10 80"}},
      {"another direction stands still after drawing the speed",
       scrolling("Right"),
       {12, 30, 60},
       head + ":x=w*0.30:y=h*0.60",
       {"integer 10 20", "integer 10 80", "integer 10 80"}},
      {"background box",
       boxed,
       {50, 50},
       head + ":box=1:boxcolor=0x000000@0.5:x=w*0.50:y=h*0.50",
       {"integer 10 80", "integer 10 80"}},
      {"hostile text and colours",
       hostile,
       {10, 80},
       "drawtext=text='it\\'\\''s':" + kFont +
           ":fontsize=36:fontcolor=#FFFFFF\\,drawbox:box=1:boxcolor=0x000000\\\\:t=fill@0.25"
           ":x=w*0.10:y=h*0.80",
       {"integer 10 80", "integer 10 80"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::ScriptedRandom random(row.answers);
    EXPECT_EQ(drawtext_filter(row.options, random), row.filter);
    EXPECT_EQ(random.calls(), row.calls);
    // Fails when the builder draws fewer numbers than the row supplies.
    EXPECT_TRUE(random.used_all());
  }
}

// A text in each script of the page's languages, drawn by ffmpeg with the font chosen for it,
// shows real glyphs: its frame differs from the frame of as many characters that no font has,
// which the same font draws as its box for a missing glyph. The scrolling text is taken a
// second after its start, when it has moved into the picture.
TEST(ffmpeg_overlay, texts_of_every_language_draw_real_glyphs) {
  struct Row {
    std::string language;
    std::string text;
    bool scrolling = false;
  };
  const Row rows[] = {
      {"zh-CN, scrolling", "你好世界", true},
      {"zh-CN", "视频处理"},
      {"ja", "こんにちは"},
      {"ko", "안녕하세요"},
      {"th", "สวัสดี"},
      {"hi", "नमस्ते"},
      {"ar", "مرحبا"},
      {"he", "שלום"},
      {"ru, uk", "Привіт"},
      {"vi", "Tiếng Việt"},
      {"en", "Hello"},
  };
  // Returns the picture at one second as raw bytes: at 25 frames a second, frame 25 of the 50. The
  // comma inside select is escaped because a bare one would start another filter.
  auto frame = [](const std::string& filter) {
    auto run = test::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                  "color=black:size=320x80:rate=25:duration=2", "-vf",
                                  filter + ",select=eq(n\\,25)", "-frames:v", "1", "-f", "rawvideo",
                                  "-pix_fmt", "gray", "-"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.language);
    ScrollingTextOptions options{true, row.text,      24,     "#FFFFFF", false, "#000000",
                                 0.5,  row.scrolling, "left", 5,         5};
    // When scrolling, 5 is the speed, which moves the text 100 pixels by the frame taken;
    // otherwise 10 is the x percentage. The 20 is the y percentage in both cases.
    test::ScriptedRandom random(row.scrolling ? std::vector<double>{5, 20}
                                              : std::vector<double>{10, 20});
    std::string drawn = drawtext_filter(options, random);
    // The same filter with every character but the blanks replaced by one that no font has.
    std::string missing;
    for (std::size_t at = 0; at < row.text.size();) {
      // Unsigned, because in a signed char a lead byte such as 0xE4 would be negative and pass for
      // ASCII.
      unsigned char lead = row.text[at];
      std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      missing += lead == ' ' ? " " : "\xF4\x8F\xBF\xBD";  // U+10FFFD
      at += length;
    }
    std::string boxes = drawn;
    // Swapping the text in the finished filter keeps the font chosen for the original. It relies
    // on the text standing there unescaped, so a row's text must hold no character that the
    // builder escapes.
    boxes.replace(boxes.find(row.text), row.text.size(), missing);
    std::string glyphs = frame(drawn);
    ASSERT_EQ(glyphs.size(), 320u * 80);
    // Black is 16 in video range, not 0, so a frame made up of this byte alone is empty.
    EXPECT_NE(glyphs.find_first_not_of('\x10'), std::string::npos) << "nothing drawn";
    EXPECT_NE(glyphs, frame(boxes)) << drawn;
  }
}

// 2147483647 times 20 is 42949672940, which does not fit in 32 bits.
TEST(ffmpeg_overlay, scroll_speed_does_not_overflow) {
  ScrollingTextOptions o{true, "a",  30,     "#FFFFFF",  false,     "",
                         0,    true, "left", 2147483647, 2147483647};
  test::ScriptedRandom random({2147483647, 10});
  EXPECT_EQ(drawtext_filter(o, random),
            "drawtext=text='a':" + kFont +
                ":fontsize=30:fontcolor=#FFFFFF:x=mod(t*42949672940\\,w+tw)-tw:y=h*0.10");
}

TEST(ffmpeg_overlay, watermark_places) {
  struct Row {
    std::string position;
    double custom;
    std::string overlay;
  };
  // A custom percentage is taken of both the picture and the mark, so 100 would put the mark flush
  // with the far edge, not beyond it. A name that is empty or in another case goes to the bottom
  // right.
  const Row rows[] = {
      {"top-left", 0, "overlay=10:10"},
      {"top-right", 0, "overlay=main_w-overlay_w-10:10"},
      {"bottom-left", 0, "overlay=10:main_h-overlay_h-10"},
      {"center", 0, "overlay=(main_w-overlay_w)/2:(main_h-overlay_h)/2"},
      {"custom", 90, "overlay=main_w*0.9-overlay_w*0.9:main_h*0.9-overlay_h*0.9"},
      {"custom", 0, "overlay=main_w*0-overlay_w*0:main_h*0-overlay_h*0"},
      {"bottom-right", 0, "overlay=main_w-overlay_w-10:main_h-overlay_h-10"},
      {"Bottom-Left", 0, "overlay=main_w-overlay_w-10:main_h-overlay_h-10"},
      {"", 0, "overlay=main_w-overlay_w-10:main_h-overlay_h-10"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.position);
    WatermarkOptions o{true, "/w.png", 15, row.position, row.custom, row.custom, 1};
    auto entries = watermark_entries(o, 3);
    // The 3 given above is the input's number. This entry's [watermark] label is what the second
    // entry overlays on [vout], so the two have to agree on it.
    EXPECT_EQ(entries[0], "[3:v]scale=iw*0.15:-1,format=rgba,colorchannelmixer=aa=1[watermark]");
    EXPECT_EQ(entries[1], "[vout][watermark]" + row.overlay + "[final]");
  }
}

}  // namespace
}  // namespace zc
