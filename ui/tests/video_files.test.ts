import { describe, expect, it } from "vitest";
import { cleanFileName, extensionOf } from "../src/video_files";

describe("cleanFileName", () => {
  it("replaces blanks, drops pictographs and shortens long names", () => {
    const long68 = "Interview with our crew members recorded in March 2024 final cut.mov";
    const cases: [string, string, string][] = [
      ["blanks and an emoji", "My Holiday 🎉 clip.mp4", "My_Holiday__clip.mp4"],
      ["a sun keeps its variation selector", "Trip ☀️ sun.mp4", "Trip_\uFE0F_sun.mp4"],
      ["dingbats and transport symbols", "a✂b🚀c.mkv", "abc.mkv"],
      ["only blanks become underscores", "a\tb c.mp4", "a\tb_c.mp4"],
      ["a clean name stays", "clip.mp4", "clip.mp4"],
      ["50 units stay", "x".repeat(46) + ".mp4", "x".repeat(46) + ".mp4"],
      ["51 units are cut to 53", "y".repeat(47) + ".mp4", "y".repeat(25) + "..." + "y".repeat(21) + ".mp4"],
      ["the Part's 68-unit name", long68, "Interview_with_our_crew_m..._March_2024_final_cut.mov"],
      ["nothing but pictographs", "🎉🎉.", "."],
    ];
    for (const [name, given, expected] of cases) expect(cleanFileName(given), name).toBe(expected);
  });

  it("never cuts a character in half", () => {
    // U+1D11E (musical G clef) is two UTF-16 units and no pictograph.
    const clef = "\u{1D11E}";
    const cases: [string, string, string][] = [
      ["the head ends in a high surrogate", "a".repeat(24) + clef + "b".repeat(30), "a".repeat(24) + "..." + "b".repeat(25)],
      ["the tail starts with a low surrogate", "a".repeat(30) + clef + "b".repeat(24), "a".repeat(25) + "..." + "b".repeat(24)],
      ["a pair wholly inside stays", "a".repeat(23) + clef + "b".repeat(30), "a".repeat(23) + clef + "..." + "b".repeat(25)],
    ];
    for (const [name, given, expected] of cases) {
      const cleaned = cleanFileName(given);
      expect(cleaned, name).toBe(expected);
      // A lone surrogate cannot be encoded.
      expect(() => encodeURIComponent(cleaned), name).not.toThrow();
    }
  });
});

describe("extensionOf", () => {
  it("takes the text after the last dot, lower-cased, or the whole name", () => {
    const cases: [string, string][] = [
      ["clip.MP4", "mp4"],
      ["a.b.mov", "mov"],
      ["mkv", "mkv"],
      ["archive.", ""],
    ];
    for (const [name, expected] of cases) expect(extensionOf(name), name).toBe(expected);
  });
});
