import { describe, expect, it, vi } from "vitest";
import { freshPaneEachTest, sourceVideo, type PaneHarness, type PaneWrapper } from "./pane_harness";

describe("ActionPane options", () => {
  let h: PaneHarness;
  let wrapper: PaneWrapper;
  freshPaneEachTest((harness) => (h = harness), ["info"]);

  const summaries = () => h.events.filter(([name]) => name === "OPTIONS_UPDATE").map(([, payload]) => payload);

  it("announces the options on mount and stores the output folder the panel fills in", async () => {
    wrapper = await h.mountPane();
    expect(summaries()).toEqual([{ outputDirectory: "", outputCount: 1, adjustSpeed: false, speedMin: 0.8, speedMax: 1.2 }]);
    expect(wrapper.find("[data-select-first]").text()).toBe("Please select a video first");
    expect(wrapper.find("[data-output-panel]").exists()).toBe(false);

    await h.send("SELECTVIDEOS", [sourceVideo("a.mp4")]);
    expect(wrapper.find("[data-output-panel]").exists()).toBe(true);
    expect(localStorage.getItem("outputOptions")).toBe(
      '{"outputCount":1,"outputDirectory":"/data/zc/OutputVideos","concurrency":2,"encoder":"auto"}',
    );
    expect(summaries().at(-1)).toEqual({
      outputDirectory: "/data/zc/OutputVideos",
      outputCount: 1,
      adjustSpeed: false,
      speedMin: 0.8,
      speedMax: 1.2,
    });
  });

  it("stores what the panel hands over and uses it for the next batch", async () => {
    localStorage.setItem("outputOptions", '{"outputDirectory":"/out","concurrency":1}');
    wrapper = await h.mountPane();
    h.files.folder("/out");
    await h.send("SELECTVIDEOS", [sourceVideo("a.mp4")]);
    await wrapper.find("[data-output-count]").setValue("3");
    await wrapper.find("[data-encoder]").setValue("cpu");
    expect(JSON.parse(localStorage.getItem("outputOptions")!)).toEqual({ outputCount: 3, outputDirectory: "/out", concurrency: 1, encoder: "cpu" });
    expect(summaries().at(-1)).toMatchObject({ outputCount: 3 });
    await h.send("START_PROCESS");
    expect(h.renders.map((r) => [r.requestData.outputPath, r.requestData.encoder])).toEqual([["/out/a_1.mp4", "cpu"]]);
    await h.answerAll(() => ({ code: 0, stdout: "", stderr: "", encoder: "libx264", stopped: false }));
    expect(h.renders).toHaveLength(3);
  });

  it("works from the defaults when the stored text is not JSON", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    localStorage.setItem("outputOptions", "{broken");
    localStorage.setItem("videoSpeedOptions", "[]");
    wrapper = await h.mountPane();
    await h.send("SELECTVIDEOS", [sourceVideo("a.mp4")]);
    expect(warn).toHaveBeenCalledTimes(2);
    expect(summaries()[0]).toEqual({ outputDirectory: "", outputCount: 1, adjustSpeed: false, speedMin: 0.8, speedMax: 1.2 });
    expect((wrapper.find("[data-concurrency]").element as HTMLInputElement).value).toBe("2");
    expect(JSON.parse(localStorage.getItem("outputOptions")!).outputDirectory).toBe("/data/zc/OutputVideos");
  });
});
