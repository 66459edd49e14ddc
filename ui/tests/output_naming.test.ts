import { describe, expect, it } from "vitest";
import { outputBaseName, uniqueOutputPath } from "../src/output_naming";
import { installFakeShell } from "./fake_shell";

describe("output naming", () => {
  it("drops the last extension and adds the variant number", () => {
    const cases: [string, number, string][] = [
      ["clip.mp4", 2, "clip_2"],
      ["a.b.mov", 1, "a.b_1"],
      ["noext", 3, "noext_3"],
      [".hidden", 1, "_1"],
      ["trailing.", 1, "trailing._1"],
    ];
    for (const [name, index, expected] of cases) expect(outputBaseName(name, index), name).toBe(expected);
  });

  it("takes the first name free in the batch and on disk", async () => {
    installFakeShell();
    const cases: { name: string; onDisk: string[]; bases: string[]; expected: string[]; asked: string[] }[] = [
      {
        name: "three variants in an empty folder",
        onDisk: [],
        bases: ["clip_1", "clip_2", "clip_3"],
        expected: ["/out/clip_1.mp4", "/out/clip_2.mp4", "/out/clip_3.mp4"],
        asked: ["/out/clip_1.mp4", "/out/clip_2.mp4", "/out/clip_3.mp4"],
      },
      {
        name: "a file already on disk",
        onDisk: ["/out/clip_1.mp4", "/out/clip_1 (2).mp4"],
        bases: ["clip_1"],
        expected: ["/out/clip_1 (3).mp4"],
        asked: ["/out/clip_1.mp4", "/out/clip_1 (2).mp4", "/out/clip_1 (3).mp4"],
      },
      {
        name: "a.mp4 and a.mov in one batch",
        onDisk: [],
        bases: ["a_1", "a_1"],
        expected: ["/out/a_1.mp4", "/out/a_1 (2).mp4"],
        asked: ["/out/a_1.mp4", "/out/a_1 (2).mp4"],
      },
      {
        name: "collisions in the batch and on disk",
        onDisk: ["/out/a_1 (2).mp4"],
        bases: ["a_1", "a_1", "a_1"],
        expected: ["/out/a_1.mp4", "/out/a_1 (3).mp4", "/out/a_1 (4).mp4"],
        asked: ["/out/a_1.mp4", "/out/a_1 (2).mp4", "/out/a_1 (3).mp4", "/out/a_1 (4).mp4"],
      },
    ];
    for (const { name, onDisk, bases, expected, asked } of cases) {
      const questions: string[] = [];
      const exists = async (path: string) => {
        questions.push(path);
        return onDisk.includes(path);
      };
      const reserved = new Set<string>();
      const chosen: string[] = [];
      for (const base of bases) chosen.push(await uniqueOutputPath("/out", base, exists, reserved));
      expect(chosen, name).toEqual(expected);
      expect(questions, name).toEqual(asked);
    }
  });

  it("reserves a name before the answer arrives, so parallel jobs never share one", async () => {
    installFakeShell();
    const answers: ((exists: boolean) => void)[] = [];
    const exists = () => new Promise<boolean>((resolve) => answers.push(resolve));
    const reserved = new Set<string>();
    const first = uniqueOutputPath("/out", "a_1", exists, reserved);
    const second = uniqueOutputPath("/out", "a_1", exists, reserved);
    await Promise.resolve();
    for (const answer of answers) answer(false);
    expect(await Promise.all([first, second])).toEqual(["/out/a_1.mp4", "/out/a_1 (2).mp4"]);
  });
});
