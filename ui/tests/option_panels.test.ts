import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Component } from "vue";
import AudioOptions from "../src/components/AudioOptions.vue";
import RandomScalingOptions from "../src/components/RandomScalingOptions.vue";
import ScrollingTextOptions from "../src/components/ScrollingTextOptions.vue";
import VideoConcatOptions from "../src/components/VideoConcatOptions.vue";
import VideoEffectsOptions from "../src/components/VideoEffectsOptions.vue";
import VideoSpeedOptions from "../src/components/VideoSpeedOptions.vue";
import WatermarkOptions from "../src/components/WatermarkOptions.vue";
import { defaultGroup, type AlterationGroup } from "../src/option_groups";
import { installFakeShell, settle, type FakeShell } from "./fake_shell";
import { LONG_TEST_MS } from "./test_scope";
import { mountPanel, type Group, type MountedPanel } from "./mount_panel";

const PANELS: Partial<Record<AlterationGroup, Component>> = {
  videoEffectsOptions: VideoEffectsOptions,
  videoSpeedOptions: VideoSpeedOptions,
  randomScalingOptions: RandomScalingOptions,
  videoConcatOptions: VideoConcatOptions,
  audioOptions: AudioOptions,
  watermarkOptions: WatermarkOptions,
  scrollingTextOptions: ScrollingTextOptions,
};


describe("option panels", () => {
  let shell: FakeShell;
  let panel: MountedPanel;

  function open(group: AlterationGroup, options: Group): MountedPanel {
    panel = mountPanel(PANELS[group]!, { options });
    return panel;
  }
  const field = (name: string) => panel.wrapper.find(`[data-field="${name}"]`);
  const shown = (name: string) => panel.wrapper.find(`[data-shown="${name}"]`).text();
  const slide = (name: string, value: string) => field(name).setValue(value);

  beforeEach(() => {
    shell = installFakeShell();
  });
  afterEach(() => panel.wrapper.unmount());

  it("keeps every range pair in order, moving only the partner of the slider the user moved", async () => {
    // group, given on top of the pane default, pair, the end moved and its value, then the
    // pair as handed over each time, and the two shown values at the end.
    const cases: [AlterationGroup, Group, [string, string], "min" | "max", string, unknown[][], [string, string]][] = [
      ["videoEffectsOptions", {}, ["fadeInDurationMin", "fadeInDurationMax"], "min", "2.5", [["2.5", 2], ["2.5", "2.5"]], ["2.5s", "2.5s"]],
      ["videoEffectsOptions", {}, ["fadeInDurationMin", "fadeInDurationMax"], "max", "0.5", [[1, "0.5"], ["0.5", "0.5"]], ["0.5s", "0.5s"]],
      ["videoEffectsOptions", {}, ["fadeOutDurationMin", "fadeOutDurationMax"], "min", "3", [["3", 2], ["3", "3"]], ["3s", "3s"]],
      ["videoEffectsOptions", {}, ["fadeOutDurationMin", "fadeOutDurationMax"], "max", "0", [[1, "0"], ["0", "0"]], ["0s", "0s"]],
      ["videoEffectsOptions", {}, ["fadeOutDurationMin", "fadeOutDurationMax"], "min", "0", [["0", 2]], ["0s", "2s"]],
      ["videoSpeedOptions", {}, ["speedMin", "speedMax"], "max", "0.7", [[0.8, "0.7"], ["0.7", "0.7"]], ["0.7x", "0.7x"]],
      ["videoSpeedOptions", {}, ["speedMin", "speedMax"], "min", "1.2", [["1.2", 1.2]], ["1.2x", "1.2x"]],
      ["videoSpeedOptions", {}, ["speedMin", "speedMax"], "min", "1.55", [["1.55", 1.2], ["1.55", "1.55"]], ["1.55x", "1.55x"]],
      ["randomScalingOptions", {}, ["scaleMin", "scaleMax"], "min", "1.5", [["1.5", 1.3], ["1.5", "1.5"]], ["1.5x", "1.5x"]],
      ["randomScalingOptions", {}, ["scaleMin", "scaleMax"], "max", "1.05", [[1, "1.05"]], ["1x", "1.05x"]],
      ["randomScalingOptions", {}, ["segmentDurationMin", "segmentDurationMax"], "min", "4.5", [["4.5", 3], ["4.5", "4.5"]], ["4.5s", "4.5s"]],
      ["randomScalingOptions", {}, ["segmentDurationMin", "segmentDurationMax"], "max", "0.5", [[1, "0.5"], ["0.5", "0.5"]], ["0.5s", "0.5s"]],
      ["audioOptions", { adjustVolume: true }, ["volumeLevelMin", "volumeLevelMax"], "max", "60", [[80, "60"], ["60", "60"]], ["60%", "60%"]],
      ["audioOptions", { adjustVolume: true }, ["volumeLevelMin", "volumeLevelMax"], "max", "100", [[80, "100"]], ["80%", "100%"]],
      ["audioOptions", { adjustVolume: true }, ["volumeLevelMin", "volumeLevelMax"], "min", "150", [["150", 120], ["150", "150"]], ["150%", "150%"]],
      ["audioOptions", { addBackgroundMusic: true }, ["backgroundMusicVolumeMin", "backgroundMusicVolumeMax"], "min", "60", [["60", 40], ["60", "60"]], ["60%", "60%"]],
      ["audioOptions", { addBackgroundMusic: true }, ["backgroundMusicVolumeMin", "backgroundMusicVolumeMax"], "max", "5", [[20, "5"], ["5", "5"]], ["5%", "5%"]],
      ["audioOptions", { addBackgroundMusic: true }, ["backgroundMusicVolumeMin", "backgroundMusicVolumeMax"], "min", "0", [["0", 40]], ["0%", "40%"]],
      ["scrollingTextOptions", { scrollSpeedMax: "12" }, ["scrollSpeedMin", "scrollSpeedMax"], "min", "15", [["15", "12"], ["15", "15"]], ["15", "15"]],
      ["scrollingTextOptions", {}, ["scrollSpeedMin", "scrollSpeedMax"], "max", "10", [[10, "10"]], ["10", "10"]],
      ["scrollingTextOptions", { scrollSpeedMin: "18" }, ["scrollSpeedMin", "scrollSpeedMax"], "max", "11", [["18", "11"], ["11", "11"]], ["11", "11"]],
    ];
    for (const [group, given, [min, max], end, value, handed, shownAfter] of cases) {
      const label = `${min}/${max}: ${end} to ${value}`;
      open(group, { ...defaultGroup(group), ...given });
      await slide(end === "min" ? min : max, value);
      expect(panel.handedOver().map((g) => [g[min], g[max]]), label).toEqual(handed);
      expect([shown(min), shown(max)], label).toEqual(shownAfter);
      panel.wrapper.unmount();
    }
  }, LONG_TEST_MS);

  it("copies the group in without handing it back and falls back where the group lacks a field", async () => {
    // group, given, the change, what the change hands over.
    const cases: [AlterationGroup, Group, (p: MountedPanel) => Promise<void>, Group][] = [
      [
        "videoEffectsOptions",
        { fadeOutDurationMin: "0", fadeInDurationMin: 0, fadeInDurationMax: "", videoFadeEffect: null },
        () => field("videoFadeEffect").setValue(true),
        { ...defaultGroup("videoEffectsOptions"), videoFadeEffect: true, fadeOutDurationMin: "0" },
      ],
      [
        "videoSpeedOptions",
        { speedMax: "1.5" },
        () => field("adjustSpeed").setValue(true),
        { ...defaultGroup("videoSpeedOptions"), adjustSpeed: true, speedMax: "1.5" },
      ],
      [
        "randomScalingOptions",
        {},
        () => slide("segmentCount", "7"),
        { ...defaultGroup("randomScalingOptions"), segmentCount: "7" },
      ],
      [
        "videoConcatOptions",
        { concatMode: "", concatVideoPath: null },
        () => field("enableConcat").setValue(true),
        { ...defaultGroup("videoConcatOptions"), enableConcat: true },
      ],
      [
        "audioOptions",
        { backgroundMusicVolumeMin: "0", volumeLevelMax: 0 },
        () => field("addBackgroundMusic").setValue(true),
        { ...defaultGroup("audioOptions"), addBackgroundMusic: true, backgroundMusicVolumeMin: "0" },
      ],
      [
        // Position boxes, opacity and size replace only what is absent.
        "watermarkOptions",
        { watermarkPosition: "", customX: "", watermarkOpacity: 0 },
        () => field("mediaWatermark").setValue(true),
        { ...defaultGroup("watermarkOptions"), mediaWatermark: true, customX: "", watermarkOpacity: 0 },
      ],
      [
        // The text's own fields stay absent; the background ones fall back.
        "scrollingTextOptions",
        { backgroundColor: "", backgroundOpacity: 0 },
        () => field("enable").setValue(true),
        { enable: true, enableBackground: false, backgroundColor: "#000000", backgroundOpacity: 0 },
      ],
      [
        "scrollingTextOptions",
        defaultGroup("scrollingTextOptions"),
        () => field("text").setValue("Hello"),
        { ...defaultGroup("scrollingTextOptions"), text: "Hello", enableBackground: false, backgroundColor: "#000000", backgroundOpacity: 0.5 },
      ],
    ];
    for (const [group, given, change, expected] of cases) {
      const label = `${group} ${JSON.stringify(given)}`;
      open(group, { ...defaultGroup(group) });
      await panel.wrapper.setProps({ options: given });
      expect(panel.handedOver(), label).toEqual([]);
      await change(panel);
      const handed = panel.handedOver();
      expect(handed, label).toHaveLength(1);
      // Absent fields are absent from the stored text too.
      const stored = JSON.parse(JSON.stringify(handed[0]));
      expect(stored, label).toEqual(expected);
      expect(Object.keys(stored), label).toEqual(Object.keys(expected));
      panel.wrapper.unmount();
    }
  }, LONG_TEST_MS);

  it("takes a chosen folder, ignores a cancelled or failed chooser, and shows long paths shortened", async () => {
    const cases: [AlterationGroup, string, string][] = [
      ["videoConcatOptions", "concatVideoPath", "Error selecting video directory:"],
      ["audioOptions", "musicFile", "选择音乐文件夹失败:"],
      ["watermarkOptions", "watermarkFile", "选择水印目录失败:"],
    ];
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const long = "/m/" + "a".repeat(17) + "b".repeat(11);
    const markup = "/m/<b>x</b>";
    for (const [group, folderField, failureLog] of cases) {
      open(group, defaultGroup(group));
      const choose = async (answer: () => unknown) => {
        shell.on("shell:dialog.open", answer);
        await panel.wrapper.find("[data-choose-folder]").trigger("click");
        await settle();
      };
      const folderName = () => panel.wrapper.find("[data-folder-name]");

      await choose(() => long);
      expect(shell.argsOf("shell:dialog.open").at(-1), group).toEqual({ directory: true, multiple: false });
      expect(panel.handedOver().map((g) => g[folderField]), group).toEqual([long]);
      expect(Object.values(panel.handedOver()[0]).filter((v) => v === true), "no switch ticked").toEqual([]);
      expect(long).toHaveLength(31);
      expect(folderName().text(), group).toBe(long.slice(0, 20) + "..." + long.slice(-10));

      await choose(() => null);
      await choose(() => Promise.reject("portal gone"));
      expect(panel.handedOver(), group).toHaveLength(1);
      expect(error, group).toHaveBeenLastCalledWith(failureLog, "portal gone");

      await choose(() => markup);
      expect(folderName().text(), group).toBe(markup);
      expect(folderName().find("b").exists(), group).toBe(false);
      panel.wrapper.unmount();
    }
  }, LONG_TEST_MS);

  it("greys out what a switch governs where the panel says so", async () => {
    // group, the switch, the controls it governs, controls that stay enabled.
    const cases: [AlterationGroup, string, string[], string[]][] = [
      ["videoConcatOptions", "enableConcat", ["concatMode"], []],
      ["audioOptions", "adjustVolume", ["volumeLevelMin", "volumeLevelMax"], []],
      ["audioOptions", "addBackgroundMusic", ["backgroundMusicVolumeMin", "backgroundMusicVolumeMax"], []],
      ["videoEffectsOptions", "videoFadeEffect", [], ["fadeInDurationMin", "fadeOutDurationMax"]],
      ["videoSpeedOptions", "adjustSpeed", [], ["speedMin", "speedMax"]],
      ["randomScalingOptions", "enableRandomScaling", [], ["segmentCount", "scaleMin", "segmentDurationMax"]],
    ];
    const disabled = (name: string) => (field(name).element as HTMLInputElement).disabled;
    for (const [group, toggle, governed, free] of cases) {
      open(group, defaultGroup(group));
      expect(governed.map(disabled), `${toggle} off`).toEqual(governed.map(() => true));
      expect(free.map(disabled), `${toggle} off`).toEqual(free.map(() => false));
      const folderButton = panel.wrapper.find("[data-choose-folder]");
      expect(folderButton.exists() && folderButton.attributes("disabled"), "folder chooser").toBeFalsy();
      await field(toggle).setValue(true);
      expect(governed.map(disabled), `${toggle} on`).toEqual(governed.map(() => false));
      if (group === "audioOptions") {
        const other = toggle === "adjustVolume" ? "backgroundMusicVolumeMin" : "volumeLevelMin";
        expect(disabled(other), `${toggle} governs only its own sliders`).toBe(true);
      }
      panel.wrapper.unmount();
    }
  }, LONG_TEST_MS);

  it("keeps the concatenation mode while greyed out and draws the layout it names", async () => {
    open("videoConcatOptions", { ...defaultGroup("videoConcatOptions"), concatMode: "vertical" });
    expect((field("concatMode").element as HTMLSelectElement).value).toBe("vertical");
    expect(panel.wrapper.find("[data-layout-sketch]").classes()).toContain("flex-col");
    await field("enableConcat").setValue(true);
    await field("concatMode").setValue("horizontal");
    expect(panel.wrapper.find("[data-layout-sketch]").classes()).toContain("flex-row");
    expect(panel.handedOver().at(-1)).toEqual({ enableConcat: true, concatMode: "horizontal", concatVideoPath: "" });
  });

  it("ticks the background switch on a click on its label text", async () => {
    open("scrollingTextOptions", defaultGroup("scrollingTextOptions"));
    const label = panel.wrapper.findAll("span").find((span) => span.text() === "Background Color:")!;
    await label.trigger("click");
    expect((field("enableBackground").element as HTMLInputElement).checked).toBe(true);
    expect(panel.handedOver().at(-1)?.enableBackground).toBe(true);
    await field("backgroundColor").trigger("click");
    expect(panel.handedOver().at(-1)?.enableBackground).toBe(true);
  });

  it("hands over the font size as a whole number", async () => {
    open("scrollingTextOptions", defaultGroup("scrollingTextOptions"));
    const sizes: [typed: string, handed: unknown][] = [
      ["36.5", 37],
      ["40", 40],
      ["12.4", 12],
    ];
    for (const [typed, handed] of sizes) {
      await field("fontSize").setValue(typed);
      expect(panel.handedOver().at(-1)?.fontSize, typed).toBe(handed);
    }
  });

  it("switches the text on with scrolling, and neither switch turns the other off", async () => {
    open("scrollingTextOptions", defaultGroup("scrollingTextOptions"));
    const switches = () => panel.handedOver().map((g) => [g.enable, g.scrolling]);
    await field("scrolling").setValue(true);
    expect(switches()).toEqual([
      [false, true],
      [true, true],
    ]);
    await field("scrolling").setValue(false);
    await field("scrolling").setValue(true);
    await field("enable").setValue(false);
    expect(switches().slice(2)).toEqual([
      [true, false],
      [true, true],
      [false, true],
    ]);
  });

  it("shows the custom position boxes only for the custom position and keeps their values", async () => {
    open("watermarkOptions", defaultGroup("watermarkOptions"));
    expect(field("customX").exists()).toBe(false);
    await field("watermarkPosition").setValue("custom");
    expect([field("customX"), field("customY")].map((box) => (box.element as HTMLInputElement).value)).toEqual(["90", "90"]);
    await field("customX").setValue("");
    await field("customY").setValue("12.5");
    await field("watermarkPosition").setValue("center");
    expect(field("customX").exists()).toBe(false);
    expect(panel.handedOver().at(-1)).toMatchObject({ watermarkPosition: "center", customX: "", customY: 12.5 });
  });

  it("shows opacities in percent and hands the slider's text over", async () => {
    const cases: [AlterationGroup, string, string, string][] = [
      ["watermarkOptions", "watermarkOpacity", "0.3", "30%"],
      ["watermarkOptions", "watermarkSize", "35", "35%"],
      ["scrollingTextOptions", "backgroundOpacity", "0.7", "70%"],
    ];
    for (const [group, name, value, text] of cases) {
      open(group, defaultGroup(group));
      await slide(name, value);
      expect([shown(name), panel.handedOver().at(-1)?.[name]], name).toEqual([text, value]);
      panel.wrapper.unmount();
    }
  }, LONG_TEST_MS);
});
