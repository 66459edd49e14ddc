import { describe, expect, it, vi } from "vitest";
import type { DOMWrapper } from "@vue/test-utils";
import { settle } from "./fake_shell";
import { LONG_TEST_MS } from "./test_scope";
import { freshPaneEachTest, ok, sourceVideo, type PaneHarness, type PaneWrapper } from "./pane_harness";

type Group = Record<string, unknown>;

describe("ActionPane panels", () => {
  let h: PaneHarness;
  let wrapper: PaneWrapper;
  freshPaneEachTest((harness) => (h = harness), ["info"]);

  const visiblePanels = () =>
    wrapper.findAll("[data-panel], [data-output-panel]").filter((panel) => (panel.element as HTMLElement).style.display !== "none");
  const panelName = (panel: DOMWrapper<Element>) => panel.attributes("data-panel") ?? "output";
  const inPanel = (tab: string, selector: string) =>
    wrapper.find(tab === "output" ? "[data-output-panel]" : `[data-panel="${tab}"]`).find(selector);
  const stored = (key: string) => JSON.parse(localStorage.getItem(key) ?? "null") as Group | null;

  it("starts at the first tab, switches on a click and keeps the tab across a new selection", async () => {
    wrapper = await h.mountPane();
    await h.send("SELECTVIDEOS", [sourceVideo("a.mp4")]);
    expect(wrapper.findAll("[data-tab]").map((tab) => tab.attributes("data-tab"))).toEqual([
      "effects",
      "speed",
      "randomScaling",
      "concat",
      "audio",
      "watermark",
      "scrollingText",
      "metadata",
      "output",
    ]);
    expect(wrapper.findAll("[data-panel], [data-output-panel]")).toHaveLength(9);
    expect(visiblePanels().map(panelName)).toEqual(["effects"]);
    await wrapper.find("[data-tab='audio']").trigger("click");
    expect(visiblePanels().map(panelName)).toEqual(["audio"]);
    expect(wrapper.find("[data-tab='audio']").classes()).toContain("btn-primary");

    await h.send("SELECTVIDEOS", []);
    expect(wrapper.findAll("[data-panel]")).toHaveLength(0);
    await h.send("SELECTVIDEOS", [sourceVideo("b.mp4")]);
    expect(visiblePanels().map(panelName)).toEqual(["audio"]);
  }, LONG_TEST_MS);

  it("stores each panel's group as it hands it over, and the next request carries it", async () => {
    h.files.folder("/music").file("/music/song.mp3").folder("/out");
    localStorage.setItem("outputOptions", '{"outputDirectory":"/out"}');
    wrapper = await h.mountPane();
    const video = sourceVideo("a.mp4");
    video.format = { ...video.format, tags: { title: "From tags" } };
    await h.send("SELECTVIDEOS", [video]);
    // The metadata panel fills the title in as it is created.
    expect(stored("metadataOptions")?.customMetadata).toMatchObject({ title: "From tags", artist: "" });

    h.shell.on("shell:dialog.open", () => "/music");
    // tab, what the user does there, the storage key, what the stored group then holds.
    const cases: [string, () => Promise<unknown>, string, Group][] = [
      ["effects", () => inPanel("effects", '[data-field="fadeInDurationMin"]').setValue("2.5"), "videoEffectsOptions", { fadeInDurationMin: "2.5", fadeInDurationMax: "2.5" }],
      ["speed", () => inPanel("speed", '[data-field="adjustSpeed"]').setValue(true), "videoSpeedOptions", { adjustSpeed: true, speedMin: 0.8 }],
      ["randomScaling", () => inPanel("randomScaling", '[data-field="segmentCount"]').setValue("9"), "randomScalingOptions", { segmentCount: "9", scaleMax: 1.3 }],
      ["concat", () => inPanel("concat", '[data-field="enableConcat"]').setValue(true), "videoConcatOptions", { enableConcat: true, concatVideoPath: "" }],
      ["audio", () => inPanel("audio", "[data-choose-folder]").trigger("click"), "audioOptions", { addBackgroundMusic: false, musicFile: "/music" }],
      ["watermark", () => inPanel("watermark", '[data-field="watermarkPosition"]').setValue("top-left"), "watermarkOptions", { watermarkPosition: "top-left", customX: 90 }],
      ["scrollingText", () => inPanel("scrollingText", '[data-field="fontColor"]').setValue("#112233"), "scrollingTextOptions", { fontColor: "#112233", enableBackground: false, backgroundOpacity: 0.5 }],
      ["metadata", () => inPanel("metadata", '[data-mode="custom"]').setValue(true), "metadataOptions", { metadataMode: "custom", customFields: [] }],
    ];
    for (const [tab, act, key, holds] of cases) {
      await wrapper.find(`[data-tab='${tab}']`).trigger("click");
      await act();
      await settle();
      expect(stored(key), tab).toMatchObject(holds);
    }
    expect(h.events.filter(([name]) => name === "OPTIONS_UPDATE").at(-1)?.[1]).toMatchObject({ adjustSpeed: true });

    await h.send("START_PROCESS");
    const options = h.renders[0].requestData.options as Record<string, Group>;
    for (const [, , key] of cases) expect(options[key], key).toEqual(stored(key));
    await h.answerAll(ok);
  }, LONG_TEST_MS);

  it("drops stored custom metadata rows that are not text pairs, logs it, and shows and sends the rest", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const rows = [null, { key: "genre", value: "pop" }, 5, "row", [], { key: 1, value: "x" }, { key: "k" }, { key: "", value: "" }];
    localStorage.setItem("metadataOptions", JSON.stringify({ metadataMode: "custom", customMetadata: {}, customFields: rows }));
    wrapper = await h.mountPane();
    await h.send("SELECTVIDEOS", [sourceVideo("a.mp4")]);
    await wrapper.find("[data-tab='metadata']").trigger("click");
    expect(inPanel("metadata", "[data-custom-metadata]").exists()).toBe(true);
    const keys = wrapper.findAll("[data-row-key]").map((box) => (box.element as HTMLInputElement).value);
    expect(keys).toEqual(["genre", ""]);
    expect(warn).toHaveBeenCalledWith("Dropped stored custom metadata rows that are not key-value texts:", [null, 5, "row", [], { key: 1, value: "x" }, { key: "k" }]);
    await h.send("START_PROCESS");
    const options = h.renders[0].requestData.options as Record<string, Group>;
    expect(options.metadataOptions.customFields).toEqual([
      { key: "genre", value: "pop" },
      { key: "", value: "" },
    ]);
    await h.answerAll(ok);
  }, LONG_TEST_MS);
});
