import { describe, expect, it, vi } from "vitest";
import {
  failed,
  freshPaneEachTest,
  ok,
  sourceVideo,
  stoppedAnswer,
  type PaneHarness,
  type PaneWrapper,
} from "./pane_harness";
import { settle } from "./fake_shell";

describe("ActionPane batch", () => {
  let h: PaneHarness;
  let wrapper: PaneWrapper;
  freshPaneEachTest((harness) => (h = harness), ["info", "error", "warn"]);

  async function startWith(videos: string[], output: Record<string, unknown>) {
    localStorage.setItem("outputOptions", JSON.stringify(output));
    wrapper = await h.mountPane();
    await h.send("SELECTVIDEOS", videos.map(sourceVideo));
    h.take();
    await h.send("START_PROCESS");
  }

  it("renders every selected video the chosen number of times and reports success", async () => {
    h.batchToken = 5;
    await startWith(["a.mp4", "b.mov"], { outputCount: 2, concurrency: 2, outputDirectory: "/out" });
    h.files.folder("/out");
    expect(h.renders).toHaveLength(2);
    await h.answerAll(ok);
    expect(h.renders.map((r) => [r.requestData.outputPath, r.batchToken, typeof r.jobId])).toEqual([
      ["/out/a_1.mp4", 5, "string"],
      ["/out/a_2.mp4", 5, "string"],
      ["/out/b_1.mp4", 5, "string"],
      ["/out/b_2.mp4", 5, "string"],
    ]);
    const events = h.take();
    expect(events.filter(([name]) => name === "PROCESS").at(-1)).toEqual(["PROCESS", { completed: true }]);
    expect(events.at(-1)).toEqual([
      "NOTIFY",
      {
        type: "success",
        title: "Task Completed",
        message: "Successfully processed 4 videos! Files saved to: /out",
        timeout: 8000,
        actions: [{ label: "Open Folder" }],
      },
    ]);
  });

  it("sends progress statuses with the translated counter", async () => {
    await startWith(["a.mp4"], { outputCount: 2, concurrency: 2 });
    await h.send("FFMPEG_PROGRESS", { jobId: h.renders[0].jobId, progress: 0.5 });
    await h.send("FFMPEG_PROGRESS", { jobId: "other-0", progress: 0.5 });
    h.renders[0].answer.resolve(ok());
    await settle();
    expect(h.take()).toEqual([
      ["PROCESS", { pending: "Generating videos 0/2", progress: 0 }],
      ["PROCESS", { pending: "Generating videos 0/2", progress: 0.25 }],
      ["PROCESS", { pending: "Generating videos 1/2", progress: 0.5 }],
    ]);
    expect(h.renders[0].requestData.outputPath).toBe("/data/zc/OutputVideos/a_1.mp4");
    h.renders[1].answer.resolve(ok());
    await settle();
  });

  it("stops at once, takes no further job and tells how many were made", async () => {
    await startWith(["a.mp4"], { outputCount: 5, concurrency: 2 });
    h.renders[0].answer.resolve(ok());
    await settle();
    h.take();
    await h.send("STOP_PROCESS");
    expect(h.take()).toEqual([["PROCESS", { completed: true }]]);
    expect(h.shell.commands()).toContain("stop_ffmpeg");
    h.renders[1].answer.resolve(ok());
    h.renders[2].answer.resolve(stoppedAnswer());
    await settle();
    expect(h.renders).toHaveLength(3);
    expect(h.take()).toEqual([["NOTIFY", { type: "info", message: "Stopped. 2 videos were generated.", timeout: 5000 }]]);
  });

  it("ends with the stopped notice when the back end stopped a job without the page's Stop", async () => {
    await startWith(["a.mp4"], { outputCount: 3, concurrency: 1 });
    h.renders[0].answer.resolve(ok());
    await settle();
    h.renders[1].answer.resolve(stoppedAnswer());
    await settle();
    h.renders[2].answer.resolve(stoppedAnswer(-1));
    await settle();
    expect(h.take().filter(([name]) => name === "NOTIFY")).toEqual([
      ["NOTIFY", { type: "info", message: "Stopped. 1 videos were generated.", timeout: 5000 }],
    ]);
  });

  it("opens the result dialog when a job failed, also after Stop", async () => {
    await startWith(["a.mp4"], { outputCount: 3, concurrency: 2 });
    h.renders[0].answer.resolve(failed("Unknown encoder\nConversion failed!"));
    await settle();
    await h.send("STOP_PROCESS");
    h.renders[1].answer.resolve(stoppedAnswer());
    h.renders[2].answer.resolve(stoppedAnswer());
    await settle();
    const dialog = wrapper.find("[data-batch-result]");
    expect(dialog.attributes("open")).toBeDefined();
    expect(wrapper.find("[data-summary]").text()).toBe("0 succeeded, 1 failed. Click a video to see the error.");
    expect(wrapper.find("[data-failure-reason]").text()).toBe("Unknown encoder");
    expect(h.take().filter(([name]) => name === "NOTIFY")).toEqual([]);
  });

  it("waits for a stopped batch to wind down before a new Start runs, and keeps the new run's flag", async () => {
    await startWith(["a.mp4"], { outputCount: 3, concurrency: 2 });
    await h.send("STOP_PROCESS");
    await h.send("START_PROCESS");
    h.take();
    expect(h.shell.argsOf("ffmpeg_batch_token")).toHaveLength(1);
    expect(h.renders).toHaveLength(2);

    h.renders[0].answer.resolve(stoppedAnswer());
    h.renders[1].answer.resolve(stoppedAnswer());
    await settle();
    const windDown = h.take();
    expect(windDown).toContainEqual(["NOTIFY", { type: "info", message: "Stopped. 0 videos were generated.", timeout: 5000 }]);
    expect(windDown).not.toContainEqual(["PROCESS", { completed: true }]);
    expect(h.renders.slice(2).map((r) => r.batchToken)).toEqual([2, 2]);

    // The new run is still the running one: a third Start does nothing.
    await h.send("START_PROCESS");
    expect(h.shell.argsOf("ffmpeg_batch_token")).toHaveLength(2);
    await h.answerAll(ok);
    const end = h.take();
    expect(end.filter(([name, payload]) => name === "PROCESS" && (payload as { completed?: boolean }).completed)).toHaveLength(1);
    expect(end.at(-1)?.[1]).toMatchObject({ type: "success", message: "Successfully processed 3 videos! Files saved to: /data/zc/OutputVideos" });
  });

  it("ends with a message box when the batch itself fails", async () => {
    h.shell.on("ffmpeg_batch_token", () => Promise.reject("no counter"));
    await startWith(["a.mp4"], { outputCount: 1 });
    expect(h.shell.argsOf("shell:dialog.message")).toEqual([{ message: "Error: no counter", kind: "error", buttons: "ok" }]);
    expect(h.take()).toEqual([["PROCESS", { completed: true }]]);
  });

  it("reports a success for 0 videos for an empty batch", async () => {
    localStorage.setItem("outputOptions", "{}");
    wrapper = await h.mountPane();
    h.take();
    await h.send("START_PROCESS");
    expect(h.take()).toEqual([
      ["PROCESS", { pending: "Generating videos 0/0", progress: 0 }],
      ["PROCESS", { completed: true }],
      ["NOTIFY", expect.objectContaining({ message: "Successfully processed 0 videos! Files saved to: /data/zc/OutputVideos" })],
    ]);
  });
});

describe("ActionPane requests", () => {
  let h: PaneHarness;
  freshPaneEachTest((harness) => (h = harness), ["info", "error", "warn"]);

  it("sends eight groups with one file drawn from the concatenation folder", async () => {
    h.files.folder("/clips").file("/clips/notes.txt").file("/clips/one.MP4").file("/clips/two.webm");
    h.files.folder("/marks").file("/marks/readme.md");
    localStorage.setItem("videoConcatOptions", JSON.stringify({ enableConcat: true, concatMode: "vertical", concatVideoPath: "/clips" }));
    localStorage.setItem("watermarkOptions", JSON.stringify({ mediaWatermark: true, watermarkFile: "/marks", watermarkSize: "12" }));
    localStorage.setItem("outputOptions", JSON.stringify({ encoder: "", outputDirectory: "/out" }));
    vi.spyOn(Math, "random").mockReturnValue(0.75);
    await h.mountPane();
    const video = sourceVideo("clip.mp4");
    await h.send("SELECTVIDEOS", [video]);
    await h.send("START_PROCESS");

    const { requestData, jobId, batchToken } = h.renders[0];
    expect(Object.keys(requestData)).toEqual(["video", "isPreview", "outputPath", "encoder", "options"]);
    expect(requestData).toMatchObject({ video, isPreview: false, outputPath: "/out/clip_1.mp4", encoder: "auto" });
    const options = requestData.options as Record<string, Record<string, unknown>>;
    expect(Object.keys(options)).toEqual([
      "videoEffectsOptions",
      "videoSpeedOptions",
      "audioOptions",
      "scrollingTextOptions",
      "metadataOptions",
      "videoConcatOptions",
      "watermarkOptions",
      "randomScalingOptions",
    ]);
    expect(options.videoConcatOptions).toEqual({ enableConcat: true, concatMode: "vertical", concatVideoPath: "/clips/two.webm" });
    expect(options.watermarkOptions).toEqual({ mediaWatermark: false, watermarkFile: "/marks", watermarkSize: "12" });
    expect(options.scrollingTextOptions.fontColor).toBe("#A3FF7F");
    expect(jobId).toMatch(/^\d+-0$/);
    expect(batchToken).toBe(1);
    // The stored groups keep their folders.
    expect(JSON.parse(localStorage.getItem("videoConcatOptions")!).concatVideoPath).toBe("/clips");
    h.renders[0].answer.resolve(ok());
    await settle();
  });

  it("turns concatenation off for a job whose folder cannot be listed", async () => {
    localStorage.setItem("videoConcatOptions", JSON.stringify({ enableConcat: true, concatVideoPath: "/missing" }));
    await h.mountPane();
    await h.send("SELECTVIDEOS", [sourceVideo("clip.mp4")]);
    await h.send("START_PROCESS");
    const options = h.renders[0].requestData.options as Record<string, Record<string, unknown>>;
    expect(options.videoConcatOptions).toEqual({ enableConcat: false, concatVideoPath: "/missing" });
    expect(console.error).toHaveBeenCalledWith("Error reading directory:", "failed to read /missing: no such directory");
    h.renders[0].answer.resolve(ok());
    await settle();
  });

  it("renders a preview beside the work folder without a job id and plays it", async () => {
    h.batchToken = 3;
    await h.mountPane();
    const video = sourceVideo("clip.mov");
    await h.send("SELECTVIDEOS", [video]);
    h.take();
    await h.send("GENERATE_PREVIEW", { video });
    expect(h.renders).toHaveLength(1);
    const { requestData, jobId, batchToken } = h.renders[0];
    expect(jobId).toBeNull();
    expect(batchToken).toBe(3);
    expect(requestData).toMatchObject({ video, isPreview: true, outputPath: "/data/zc/preview_clip.mov", encoder: "auto" });
    h.renders[0].answer.resolve(ok());
    await settle();
    const events = h.take();
    expect(events.map(([name]) => name)).toEqual(["PROCESS", "PREVIEW_VIDEO", "NOTIFY", "PROCESS"]);
    expect(events[0][1]).toEqual({ pending: "Generating preview..." });
    expect(events[1][1]).toMatchObject({
      name: "preview_clip.mov",
      path: "/data/zc/preview_clip.mov",
      previewPath: "/data/zc/preview_clip.mov",
      corrupted: false,
      url: "http://127.0.0.1:9/token/%2Fdata%2Fzc%2Fpreview_clip.mov",
    });
    expect(events[2][1]).toEqual({ type: "success", message: "Preview ready", timeout: 3000 });
    expect(events[3][1]).toEqual({ completed: true });
    expect(h.shell.argsOf("probe_video")).toEqual([{ filePath: "/data/zc/preview_clip.mov", fileName: "preview_clip.mov" }]);
  });

  it.each([
    ["fails", () => stoppedAnswer(-1)],
    ["succeeds", ok],
  ])("lets a stopped preview that %s change nothing once the next preview has started", async (_, answer) => {
    await h.mountPane();
    const video = sourceVideo("clip.mp4");
    await h.send("GENERATE_PREVIEW", { video });
    await h.send("STOP_PROCESS");
    await h.send("GENERATE_PREVIEW", { video });
    h.take();
    h.renders[0].answer.resolve(answer());
    await settle();
    expect(h.take()).toEqual([]);
    expect(h.shell.argsOf("probe_video")).toEqual([]);
    expect(h.renders).toHaveLength(2);
    h.renders[1].answer.resolve(ok());
    await settle();
    expect(h.take().map(([name]) => name)).toEqual(["PREVIEW_VIDEO", "NOTIFY", "PROCESS"]);
  });

  it("reports a stopped preview as failed after the idle status", async () => {
    await h.mountPane();
    const video = sourceVideo("clip.mp4");
    await h.send("GENERATE_PREVIEW", { video });
    await h.send("GENERATE_PREVIEW", { video });
    expect(h.renders).toHaveLength(1);
    h.take();
    await h.send("STOP_PROCESS");
    h.renders[0].answer.resolve(stoppedAnswer(-1));
    await settle();
    expect(h.take()).toEqual([
      ["PROCESS", { completed: true }],
      ["PREVIEW_FAILED", null],
      ["NOTIFY", { type: "error", message: "Preview failed, please try again", timeout: 5000 }],
    ]);
  });
});
