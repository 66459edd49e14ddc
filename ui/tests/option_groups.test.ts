import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ALTERATION_GROUPS, type OptionGroup, defaultGroup, loadOptionGroups, optionsSummary, storeOptionGroup } from "../src/option_groups";
import { buildRequestData } from "../src/render_request";
import { sourceVideo } from "./pane_harness";

const ALL_GROUPS = [...ALTERATION_GROUPS, "outputOptions"] as const;

describe("option groups", () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => localStorage.clear());

  it("start from the defaults when nothing is stored, with every alteration switched off", () => {
    const groups = loadOptionGroups();
    expect(Object.keys(groups).sort()).toEqual([...ALL_GROUPS].sort());
    for (const key of ALL_GROUPS) expect(groups[key], key).toEqual(defaultGroup(key));
    for (const key of ALTERATION_GROUPS) {
      for (const [field, value] of Object.entries(groups[key])) {
        if (typeof value === "boolean") expect(value, `${key}.${field}`).toBe(false);
      }
    }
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
    expect(groups.outputOptions).toEqual({ ...defaultGroup("outputOptions"), concurrency: 4, extra: "kept" });
    // Field by field: a stored field replaces only its own default.
    for (const field of Object.keys(defaultGroup("outputOptions"))) {
      localStorage.setItem("outputOptions", JSON.stringify({ [field]: "stored" }));
      expect(loadOptionGroups().outputOptions, field).toEqual({ ...defaultGroup("outputOptions"), [field]: "stored" });
    }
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
      for (const key of ALL_GROUPS) localStorage.setItem(key, text);
      expect(loadOptionGroups(), text).toEqual(defaults);
      expect(warn.mock.calls.length, text).toBe(logged ? ALTERATION_GROUPS.length + 1 : 0);
    }
  });

  it("drop stored custom metadata rows that are not text pairs and log the drop", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const pair = { key: "genre", value: "pop", note: "kept whole" };
    const cases: [unknown, unknown, unknown[] | null][] = [
      [[pair, { key: "", value: "" }], [pair, { key: "", value: "" }], null],
      [[null, pair], [pair], [null]],
      [[[], 7, { key: "k" }, { value: "v" }, { key: 1, value: "x" }], [], [[], 7, { key: "k" }, { value: "v" }, { key: 1, value: "x" }]],
      ["rows", [], ["rows"]],
      [pair, [], [pair]],
      [null, null, null],
    ];
    for (const [rows, kept, dropped] of cases) {
      warn.mockClear();
      localStorage.setItem("metadataOptions", JSON.stringify({ metadataMode: "custom", customFields: rows }));
      const name = JSON.stringify(rows);
      expect(loadOptionGroups().metadataOptions, name).toEqual({ metadataMode: "custom", customFields: kept });
      expect(warn.mock.calls, name).toEqual(dropped ? [["Dropped stored custom metadata rows that are not key-value texts:", dropped]] : []);
    }
    localStorage.setItem("metadataOptions", '{"metadataMode":"preserve"}');
    expect(loadOptionGroups().metadataOptions).toEqual({ metadataMode: "preserve" });
  });

  it("summarise the output and speed groups", () => {
    const groups = loadOptionGroups();
    groups.videoSpeedOptions = { adjustSpeed: true, speedMin: "0.9", speedMax: 1.2 };
    groups.outputOptions = { ...groups.outputOptions, outputCount: 4, outputDirectory: "/out" };
    expect(optionsSummary(groups)).toEqual({ outputDirectory: "/out", outputCount: 4, adjustSpeed: true, speedMin: "0.9", speedMax: 1.2 });
  });

  it("send in a request each alteration group as it is stored", async () => {
    const stored = {} as Record<string, OptionGroup>;
    for (const key of ALTERATION_GROUPS) {
      // Switched off, so that no folder is searched for a concat video or a watermark.
      stored[key] = { ...defaultGroup(key), marker: `${key} as stored` };
      storeOptionGroup(key, stored[key]);
    }
    storeOptionGroup("outputOptions", { ...defaultGroup("outputOptions"), encoder: "h264_qsv" });
    const request = (await buildRequestData(loadOptionGroups(), { video: sourceVideo("a.mp4"), outputPath: "/out/a_1.mp4" })) as {
      encoder: string;
      options: Record<string, OptionGroup>;
    };
    expect(request.options).toEqual(stored);
    expect(request.encoder).toBe("h264_qsv");
  });
});
