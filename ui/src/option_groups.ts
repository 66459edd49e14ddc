// The option pane's nine groups of rendering choices: defaults, storage and what travels in
// a rendering request.
import { readLocal, writeLocal } from "./storage";

export type OptionGroup = Record<string, unknown>;

export const ALTERATION_GROUPS = [
  "videoEffectsOptions",
  "videoSpeedOptions",
  "randomScalingOptions",
  "videoConcatOptions",
  "audioOptions",
  "watermarkOptions",
  "scrollingTextOptions",
  "metadataOptions",
] as const;

export type AlterationGroup = (typeof ALTERATION_GROUPS)[number];
export type GroupKey = AlterationGroup | "outputOptions";

// Each group's storage key is its name.
export type OptionGroups = Record<GroupKey, OptionGroup>;

// What each group holds when nothing is stored, in the order its panel hands it over.
const DEFAULTS: OptionGroups = {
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
};

export function defaultGroup(key: GroupKey): OptionGroup {
  return structuredClone(DEFAULTS[key]);
}

// The stored object, or null when there is none. Text that is not the JSON of an object is
// logged and counts as nothing stored.
function storedGroup(key: GroupKey): OptionGroup | null {
  const text = readLocal(key);
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (err) {
    console.warn(`Ignoring the stored ${key}, which is not JSON:`, err);
    return null;
  }
  if (value === null) return null;
  if (typeof value !== "object" || Array.isArray(value)) {
    console.warn(`Ignoring the stored ${key}, which is not an object:`, text);
    return null;
  }
  return value as OptionGroup;
}

const isTextPair = (row: unknown): boolean =>
  typeof row === "object" &&
  row !== null &&
  typeof (row as Record<string, unknown>).key === "string" &&
  typeof (row as Record<string, unknown>).value === "string";

// The custom metadata rows of a stored metadata group keep only objects with a text `key` and
// `value` (a value that is no list holds none): the panel cannot show the others and the back
// end refuses every request that carries one. A drop is logged.
function withTextPairRows(group: OptionGroup): OptionGroup {
  const rows = group.customFields;
  if (rows === undefined || rows === null) return group;
  const kept = Array.isArray(rows) ? rows.filter(isTextPair) : [];
  const dropped = Array.isArray(rows) ? rows.filter((row) => !isTextPair(row)) : [rows];
  if (dropped.length === 0) return group;
  console.warn("Dropped stored custom metadata rows that are not key-value texts:", dropped);
  return { ...group, customFields: kept };
}

// A stored alteration group is taken whole, apart from unusable custom metadata rows; the
// output group lays its fields over the default.
export function loadOptionGroups(): OptionGroups {
  const groups = {} as OptionGroups;
  for (const key of ALTERATION_GROUPS) groups[key] = storedGroup(key) ?? defaultGroup(key);
  groups.metadataOptions = withTextPairRows(groups.metadataOptions);
  groups.outputOptions = { ...defaultGroup("outputOptions"), ...storedGroup("outputOptions") };
  return groups;
}

export function storeOptionGroup(key: GroupKey, group: OptionGroup): void {
  writeLocal(key, JSON.stringify(group));
}

// `OPTIONS_UPDATE`
export interface OptionsSummary {
  outputDirectory: unknown;
  outputCount: unknown;
  adjustSpeed: unknown;
  speedMin: unknown;
  speedMax: unknown;
}

export function optionsSummary(groups: OptionGroups): OptionsSummary {
  const output = groups.outputOptions;
  const speed = groups.videoSpeedOptions;
  return {
    outputDirectory: output.outputDirectory,
    outputCount: output.outputCount,
    adjustSpeed: speed.adjustSpeed,
    speedMin: speed.speedMin,
    speedMax: speed.speedMax,
  };
}
