import { describe, expect, it, vi } from "vitest";
import type { FFmpegResult } from "../src/shell/engine";
import { deferred, type Deferred } from "./fake_files";
import { settle } from "./fake_shell";
import { freshPaneEachTest, ok, PaneHarness, sourceVideo, stoppedAnswer } from "./pane_harness";

describe("ActionPane after its page was loaded again", () => {
  let first: PaneHarness;
  freshPaneEachTest((harness) => (first = harness), ["info", "error", "warn"]);

  // A batch of one video, six outputs, two at a time, whose page goes after the first `ended`
  // jobs ended, while the next two render, their calls unanswered; then the page that comes
  // next, whose questions for the answers of those two answer when the test says so.
  async function reloadedDuringBatch(ended = 0) {
    localStorage.setItem("outputOptions", JSON.stringify({ outputCount: 6, concurrency: 2, outputDirectory: "/out" }));
    await first.mountPane();
    first.files.folder("/out");
    await first.send("SELECTVIDEOS", [sourceVideo("a.mp4")]);
    await first.send("START_PROCESS");
    for (let i = 0; i < ended; i++) {
      first.renders[i].answer.resolve(ok());
      await settle();
    }
    const lost = first.renders.slice(ended).map((r) => [r.jobId, r.requestData.outputPath]);
    expect(lost).toHaveLength(2);
    first.mounted!.unmount();
    first.mounted = null;

    const next = new PaneHarness();
    next.files.folder("/out");
    const asked = new Map<string, Deferred<FFmpegResult | null>>();
    next.shell.on("ffmpeg_job_answer", ({ jobId }) => {
      const answer = deferred<FFmpegResult | null>();
      asked.set(jobId as string, answer);
      return answer.promise;
    });
    await next.mountPane();
    return { next, lost, asked };
  }

  it("carries the batch on to its end and counts every job", async () => {
    const { next, lost, asked } = await reloadedDuringBatch();
    try {
      expect([...asked.keys()]).toEqual(lost.map(([id]) => id));
      expect(next.renders).toHaveLength(0);
      expect(next.take()).toContainEqual(["PROCESS", { pending: "Generating videos 0/6", progress: 0 }]);
      await next.send("FFMPEG_PROGRESS", { jobId: lost[1][0], progress: 0.5 });
      expect(next.take()).toEqual([["PROCESS", { pending: "Generating videos 0/6", progress: 0.5 / 6 }]]);
      // Each job that ended takes its worker's next job; two run at a time.
      asked.get(lost[0][0] as string)!.resolve(ok());
      await settle();
      expect(next.renders).toHaveLength(1);
      asked.get(lost[1][0] as string)!.resolve(ok());
      await settle();
      expect(next.renders).toHaveLength(2);
      await next.answerAll(ok);
      expect([...lost.map(([, path]) => path), ...next.renders.map((r) => r.requestData.outputPath)]).toEqual([
        "/out/a_1.mp4",
        "/out/a_2.mp4",
        "/out/a_3.mp4",
        "/out/a_4.mp4",
        "/out/a_5.mp4",
        "/out/a_6.mp4",
      ]);
      expect(next.take().at(-1)).toMatchObject(["NOTIFY", { type: "success", message: "Successfully processed 6 videos! Files saved to: /out" }]);
      expect(sessionStorage.length).toBe(0);
    } finally {
      next.mounted?.unmount();
    }
  });

  it("carries on only the jobs still running: one that ended before the reload is neither asked for nor run again", async () => {
    const { next, lost, asked } = await reloadedDuringBatch(1);
    try {
      expect([...asked.keys()]).toEqual(lost.map(([id]) => id));
      for (const answer of asked.values()) answer.resolve(ok());
      await settle();
      await next.answerAll(ok);
      const paths = [first.renders[0], ...next.renders].map((r) => r.requestData.outputPath);
      expect([...paths, ...lost.map(([, path]) => path)].sort()).toEqual([1, 2, 3, 4, 5, 6].map((i) => `/out/a_${i}.mp4`));
      expect(next.take().at(-1)).toMatchObject(["NOTIFY", { type: "success", message: "Successfully processed 6 videos! Files saved to: /out" }]);
    } finally {
      next.mounted?.unmount();
    }
  });

  it("runs the batch to its end when the session storage refuses its record", async () => {
    const setItem = Storage.prototype.setItem;
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
      if (this === sessionStorage) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
      setItem.call(this, key, value);
    });
    localStorage.setItem("outputOptions", JSON.stringify({ outputCount: 3, concurrency: 2, outputDirectory: "/out" }));
    await first.mountPane();
    first.files.folder("/out");
    await first.send("SELECTVIDEOS", [sourceVideo("a.mp4")]);
    await first.send("START_PROCESS");
    await first.answerAll(ok);
    expect(first.renders.map((r) => r.requestData.outputPath)).toEqual(["/out/a_1.mp4", "/out/a_2.mp4", "/out/a_3.mp4"]);
    expect(first.take().at(-1)).toMatchObject(["NOTIFY", { type: "success", message: "Successfully processed 3 videos! Files saved to: /out" }]);
    expect(sessionStorage.length).toBe(0);
  });

  it("stops the carried batch with Stop", async () => {
    const { next, lost, asked } = await reloadedDuringBatch();
    try {
      let stops = 0;
      next.shell.on("stop_ffmpeg", () => {
        stops++;
        for (const answer of asked.values()) answer.resolve(stoppedAnswer());
        return null;
      });
      await next.send("STOP_PROCESS");
      await settle();
      expect(stops).toBe(1);
      expect(asked.size).toBe(lost.length);
      expect(next.renders).toHaveLength(0);
      expect(next.take().at(-1)).toEqual(["NOTIFY", { type: "info", message: "Stopped. 0 videos were generated.", timeout: 5000 }]);
    } finally {
      next.mounted?.unmount();
    }
  });

  it("runs again a job whose call never reached the back end, under its chosen name", async () => {
    const { next, lost, asked } = await reloadedDuringBatch();
    try {
      asked.get(lost[0][0] as string)!.resolve(null);
      await settle();
      expect(next.renders.map((r) => [r.jobId, r.requestData.outputPath])).toEqual([lost[0]]);
    } finally {
      next.mounted?.unmount();
    }
  });
});
