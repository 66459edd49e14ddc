import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ALTERATION_GROUPS, loadOptionGroups, optionsSummary, storeOptionGroup } from "../src/option_groups";

describe("option groups", () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => localStorage.clear());

  it("start from the defaults when nothing is stored", () => {
    const groups = loadOptionGroups();
    expect(groups).toEqual({
      videoEffectsOptions: {
        videoFadeEffect: false,
        fadeInDurationMin: 1,
        fadeInDurationMax: 2,
        fadeOutDurationMin: 1,
        fadeOutDurationMax: 2,
      },
      videoSpeedOptions: { adjustSpeed: false, speedMin: 0.8, speedMax: 1.2 },
      randomScalingOptions: {
        enableRandomScaling: false,
        segmentCount: 5,
        scaleMin: 1,
        scaleMax: 1.3,
        segmentDurationMin: 1,
        segmentDurationMax: 3,
      },
      videoConcatOptions: { enableConcat: false, concatMode: "horizontal", concatVideoPath: "" },
      audioOptions: {
        adjustVolume: false,
        volumeLevelMin: 80,
        volumeLevelMax: 120,
        addBackgroundMusic: false,
        musicFile: "",
        backgroundMusicVolumeMin: 20,
        backgroundMusicVolumeMax: 40,
      },
      watermarkOptions: {
        mediaWatermark: false,
        watermarkFile: "",
        watermarkPosition: "bottom-right",
        customX: 90,
        customY: 90,
        watermarkOpacity: 0.8,
        watermarkSize: 15,
      },
      scrollingTextOptions: {
        enable: false,
        text: "",
        fontColor: "#A3FF7F",
        fontSize: 36,
        scrolling: false,
        scrollDirection: "right",
        scrollSpeedMin: 10,
        scrollSpeedMax: 20,
      },
      metadataOptions: { metadataMode: "remove", customMetadata: {}, customFields: [] },
      outputOptions: { outputCount: 1, outputDirectory: "", concurrency: 2, encoder: "auto" },
    });
    // Every load has its own objects.
    (groups.metadataOptions.customFields as unknown[]).push({ key: "k", value: "v" });
    expect(loadOptionGroups().metadataOptions.customFields).toEqual([]);
  });

  it("store compact JSON and load it back unchanged, slider texts as texts", () => {
    const effects = { videoFadeEffect: true, fadeInDurationMin: "1.5", fadeInDurationMax: 2 };
    const output = { outputCount: "", outputDirectory: "/out", concurrency: 4, encoder: "h264_qsv" };
    storeOptionGroup("videoEffectsOptions", effects);
    storeOptionGroup("outputOptions", output);
    expect(localStorage.getItem("videoEffectsOptions")).toBe('{"videoFadeEffect":true,"fadeInDurationMin":"1.5","fadeInDurationMax":2}');
    const groups = loadOptionGroups();
    expect(groups.videoEffectsOptions).toEqual(effects);
    expect(groups.outputOptions).toEqual(output);
  });

  it("take a stored alteration group whole and lay a stored output group over its default", () => {
    localStorage.setItem("videoEffectsOptions", '{"videoFadeEffect":true}');
    localStorage.setItem("outputOptions", '{"concurrency":4,"extra":"kept"}');
    const groups = loadOptionGroups();
    expect(groups.videoEffectsOptions).toEqual({ videoFadeEffect: true });
    expect(groups.outputOptions).toEqual({ outputCount: 1, outputDirectory: "", concurrency: 4, encoder: "auto", extra: "kept" });
  });

  it("count stored text that is not the JSON of an object as nothing stored, and log it", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const defaults = loadOptionGroups();
    const cases: [string, boolean][] = [
      ["{not json", true],
      ["", true],
      ["[1,2]", true],
      ["42", true],
      ['"text"', true],
      ["null", false],
    ];
    for (const [text, logged] of cases) {
      warn.mockClear();
      for (const key of [...ALTERATION_GROUPS, "outputOptions"]) localStorage.setItem(key, text);
      expect(loadOptionGroups(), text).toEqual(defaults);
      expect(warn.mock.calls.length, text).toBe(logged ? ALTERATION_GROUPS.length + 1 : 0);
    }
  });

  it("summarise the output and speed groups", () => {
    const groups = loadOptionGroups();
    groups.videoSpeedOptions = { adjustSpeed: true, speedMin: "0.9", speedMax: 1.2 };
    groups.outputOptions = { ...groups.outputOptions, outputCount: 4, outputDirectory: "/out" };
    expect(optionsSummary(groups)).toEqual({ outputDirectory: "/out", outputCount: 4, adjustSpeed: true, speedMin: "0.9", speedMax: 1.2 });
  });
});
