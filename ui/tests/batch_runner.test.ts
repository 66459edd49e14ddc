import { beforeEach, describe, expect, it, vi } from "vitest";
import type { BatchJob } from "../src/batch_jobs";
import { runBatch, type BatchServices, type BatchSettings } from "../src/batch_runner";
import { RunGate, type RunTicket } from "../src/run_gate";
import type { FFmpegProgress, FFmpegResult } from "../src/shell/engine";
import type { SourceVideo } from "../src/source_video";
import { deferred, type Deferred } from "./fake_files";
import { installFakeShell, settle } from "./fake_shell";

const video = (name: string) => ({ name, path: `/src/${name}` }) as SourceVideo;
const answer = (code: number, stopped = false, stderr = ""): FFmpegResult => ({ code, stdout: "", stderr, encoder: "libx264", stopped });

// A batch whose renders answer when the test says so.
class Harness {
  readonly gate = new RunGate(() => {});
  readonly run: RunTicket;
  readonly renders: { job: BatchJob; outputPath: string; token: number; answer: Deferred<FFmpegResult> }[] = [];
  readonly reports: [number, number, number][] = [];
  progress: ((progress: FFmpegProgress) => void) | null = null;
  listening = false;
  maxInFlight = 0;
  inFlight = 0;

  constructor() {
    this.run = this.gate.begin()!;
  }

  services(overrides: Partial<BatchServices> = {}): BatchServices {
    return {
      render: (job, outputPath, token) => {
        const d = deferred<FFmpegResult>();
        this.renders.push({ job, outputPath, token, answer: d });
        this.inFlight++;
        this.maxInFlight = Math.max(this.maxInFlight, this.inFlight);
        return d.promise.finally(() => this.inFlight--);
      },
      answerOf: async () => null,
      fileExists: async () => false,
      listenProgress: async (handler) => {
        this.progress = handler;
        this.listening = true;
        return () => {
          this.listening = false;
        };
      },
      report: (done, total, progress) => void this.reports.push([done, total, progress]),
      keep: () => {},
      ...overrides,
    };
  }

  start(settings: Partial<BatchSettings>, overrides?: Partial<BatchServices>) {
    const full: BatchSettings = { videos: [], outputCount: 1, concurrency: 2, outputDir: "/out", batchToken: 7, ...settings };
    return runBatch(this.run, full, this.services(overrides));
  }
}

describe("runBatch", () => {
  beforeEach(() => {
    installFakeShell();
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  it("keeps the number of jobs in flight at the worker count and starts them in list order", async () => {
    const h = new Harness();
    const outcome = h.start({ videos: [video("a.mp4"), video("b.mkv")], outputCount: 3, concurrency: "2" });
    await settle();
    expect(h.renders.map((r) => r.outputPath)).toEqual(["/out/a_1.mp4", "/out/a_2.mp4"]);
    for (let i = 0; i < 6; i++) {
      h.renders[i].answer.resolve(answer(0));
      await settle();
    }
    const result = await outcome;
    expect(h.maxInFlight).toBe(2);
    expect(h.renders.map((r) => [r.outputPath, r.token])).toEqual([
      ["/out/a_1.mp4", 7],
      ["/out/a_2.mp4", 7],
      ["/out/a_3.mp4", 7],
      ["/out/b_1.mp4", 7],
      ["/out/b_2.mp4", 7],
      ["/out/b_3.mp4", 7],
    ]);
    expect(result).toEqual({ succeeded: 6, failures: [], outputDir: "/out", stopped: false });
    expect(h.reports[0]).toEqual([0, 6, 0]);
    expect(h.reports.at(-1)).toEqual([6, 6, 1]);
    expect(h.listening).toBe(false);
  });

  it("reports finished jobs plus running fractions and ignores other jobs' progress", async () => {
    const h = new Harness();
    const outcome = h.start({ videos: [video("a.mp4")], outputCount: 4, concurrency: 2 });
    await settle();
    const [first, second] = h.renders;
    h.progress!({ jobId: first.job.id, progress: 0.5 });
    h.progress!({ jobId: "1-99", progress: 0.9 });
    h.progress!({ jobId: second.job.id, progress: 0.25 });
    first.answer.resolve(answer(0));
    await settle();
    h.progress!({ jobId: first.job.id, progress: 1 });
    expect(h.reports).toEqual([
      [0, 4, 0],
      [0, 4, 0.125],
      [0, 4, 0.1875],
      [1, 4, 0.3125],
    ]);
    for (const r of h.renders.slice(1)) r.answer.resolve(answer(0));
    await settle();
    h.renders[3].answer.resolve(answer(0));
    await outcome;
  });

  it("takes no job after Stop and records nothing for the stopped jobs", async () => {
    const h = new Harness();
    const outcome = h.start({ videos: [video("a.mp4"), video("b.mp4")], outputCount: 3, concurrency: 2 });
    await settle();
    h.renders[0].answer.resolve(answer(1, false, "Invalid data\nConversion failed!"));
    await settle();
    const reportsBeforeStop = h.reports.length;
    void h.gate.stop(async () => null);
    h.progress!({ jobId: h.renders[1].job.id, progress: 0.5 });
    h.renders[1].answer.resolve(answer(0));
    h.renders[2].answer.resolve(answer(255, true));
    const result = await outcome;
    expect(h.renders).toHaveLength(3);
    expect(result.succeeded).toBe(1);
    expect(result.failures.map((f) => [f.video, f.reason])).toEqual([["a.mp4", "Invalid data"]]);
    expect(result.stopped).toBe(true);
    expect(h.reports).toHaveLength(reportsBeforeStop);
  });

  it("counts a failing answer after Stop as neither success nor failure", async () => {
    const h = new Harness();
    const outcome = h.start({ videos: [video("a.mp4")], outputCount: 1 });
    await settle();
    void h.gate.stop(async () => null);
    h.renders[0].answer.resolve(answer(1, false, "killed"));
    expect(await outcome).toEqual({ succeeded: 0, failures: [], outputDir: "/out", stopped: false });
  });

  it("makes every rejected job a failure row and goes on with the others", async () => {
    const h = new Harness();
    const render = vi.fn(async () => Promise.reject("ffmpeg binary not found at: /w/ffmpeg/bin/ffmpeg"));
    const result = await h.start({ videos: [video("a.mp4"), video("b.mp4")], outputCount: 2, concurrency: 3 }, { render });
    expect(render).toHaveBeenCalledTimes(4);
    expect(result.succeeded).toBe(0);
    expect(result.failures.map((f) => f.details.split("\n")[0])).toEqual([
      "Output: /out/a_1.mp4",
      "Output: /out/a_2.mp4",
      "Output: /out/b_1.mp4",
      "Output: /out/b_2.mp4",
    ]);
    expect(result.failures.every((f) => f.reason === "ffmpeg binary not found at: /w/ffmpeg/bin/ffmpeg")).toBe(true);
  });

  it("describes a failed existence check without an output path", async () => {
    const h = new Harness();
    const result = await h.start({ videos: [video("a.mp4")] }, { fileExists: () => Promise.reject("gone") });
    expect(result.failures).toEqual([{ video: "a.mp4", reason: "gone", details: "gone" }]);
  });

  it("reports once and ends at once without jobs", async () => {
    const h = new Harness();
    expect(await h.start({ videos: [], concurrency: 4 })).toEqual({ succeeded: 0, failures: [], outputDir: "/out", stopped: false });
    expect(h.reports).toEqual([[0, 0, 0]]);
    expect(h.renders).toHaveLength(0);
  });
});
