import { describe, expect, it } from "vitest";
import { batchProgress, buildJobs, readCount, workerCount } from "../src/batch_jobs";
import type { SourceVideo } from "../src/source_video";

const video = (name: string) => ({ name, path: `/v/${name}` }) as SourceVideo;

describe("batch figures", () => {
  it("reads counts by their leading whole part, at least 1", () => {
    const cases: [unknown, number][] = [
      [3, 3],
      ["4", 4],
      ["2.7", 2],
      [2.7, 2],
      [0, 1],
      ["", 1],
      ["many", 1],
      [-3, 1],
      [undefined, 1],
      ["12abc", 12],
    ];
    for (const [value, expected] of cases) expect(readCount(value), String(value)).toBe(expected);
  });

  it("runs at most eight workers and never more than there are jobs", () => {
    const cases: [unknown, number, number][] = [
      [0, 10, 1],
      ["no number", 10, 1],
      [20, 30, 8],
      [8, 3, 3],
      ["2", 5, 2],
      [4, 0, 0],
    ];
    for (const [concurrency, total, expected] of cases) {
      expect(workerCount(concurrency, total), `${concurrency} for ${total}`).toBe(expected);
    }
  });

  it("expands the selection video by video with unique ids", () => {
    const jobs = buildJobs([video("a.mp4"), video("b.mov")], "3", 1700000000000);
    expect(jobs.map((job) => [job.id, job.video.name, job.index])).toEqual([
      ["1700000000000-0", "a.mp4", 1],
      ["1700000000000-1", "a.mp4", 2],
      ["1700000000000-2", "a.mp4", 3],
      ["1700000000000-3", "b.mov", 1],
      ["1700000000000-4", "b.mov", 2],
      ["1700000000000-5", "b.mov", 3],
    ]);
    expect(buildJobs([], 5)).toEqual([]);
  });

  it("counts finished jobs plus the fractions of the running ones", () => {
    const cases: [number, [string, number][], number, number][] = [
      [0, [], 0, 0],
      [0, [], 4, 0],
      [1, [["a", 0.5]], 4, 0.375],
      [2, [["a", 0.25], ["b", 0.75]], 4, 0.75],
      [4, [["late", 1]], 4, 1],
    ];
    for (const [finished, running, total, expected] of cases) {
      expect(batchProgress(finished, new Map(running), total), JSON.stringify([finished, running, total])).toBe(expected);
    }
  });
});
