import { describe, expect, it } from "vitest";
import { describeCallFailure, describeFailure } from "../src/batch_failure";
import type { FFmpegResult } from "../src/shell/engine";

const result = (stderr: string, code = 1): FFmpegResult => ({ code, stdout: "", stderr, encoder: "libx264", stopped: false });

describe("describeFailure", () => {
  it("gives the last meaningful line as the reason", () => {
    const cases: [string, string, number, string][] = [
      ["the line before Conversion failed!", "frame=1\nError opening output\nConversion failed!\n", 1, "Error opening output"],
      ["any case, with or without the mark", "Real cause\r\nCONVERSION FAILED\n  conversion failed!  \n\n", 1, "Real cause"],
      ["only Conversion failed!", "Conversion failed!", 187, "FFmpeg exit code 187"],
      ["no output at all", "", -9, "FFmpeg exit code -9"],
      ["blank lines only", " \n\t\n", 2, "FFmpeg exit code 2"],
      ["a line that only contains the words", "x\nConversion failed! retry", 1, "Conversion failed! retry"],
      ["trimmed of white space", "\t Invalid argument  \n", 1, "Invalid argument"],
    ];
    for (const [name, stderr, code, reason] of cases) {
      expect(describeFailure("clip.mp4", "/out/clip_1.mp4", result(stderr, code)).reason, name).toBe(reason);
    }
  });

  it("puts the header and the last forty lines into the details", () => {
    const lines = Array.from({ length: 100 }, (_, i) => `line ${i + 1}`);
    const failure = describeFailure("clip.mp4", "/out/clip_1.mp4", result(lines.join("\n") + "\n\n", 234));
    expect(failure.video).toBe("clip.mp4");
    expect(failure.details.split("\n")).toEqual([
      "Output: /out/clip_1.mp4",
      "Encoder: libx264",
      "Exit code: 234",
      "",
      ...lines.slice(60),
    ]);
    expect(describeFailure("a", "/o", result("only\n")).details).toBe("Output: /o\nEncoder: libx264\nExit code: 1\n\nonly");
  });

  it("describes a failed call with the error text", () => {
    expect(describeCallFailure("a.mp4", "/out/a_1.mp4", "ffmpeg binary not found at: /x")).toEqual({
      video: "a.mp4",
      reason: "ffmpeg binary not found at: /x",
      details: "Output: /out/a_1.mp4\n\nffmpeg binary not found at: /x",
    });
    expect(describeCallFailure("a.mp4", null, "no answer").details).toBe("no answer");
  });
});
