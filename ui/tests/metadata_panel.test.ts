import { afterEach, beforeEach, describe, expect, it } from "vitest";
import MetadataOptions from "../src/components/MetadataOptions.vue";
import { defaultGroup } from "../src/option_groups";
import type { SourceVideo } from "../src/source_video";
import { installFakeShell } from "./fake_shell";
import { LONG_TEST_MS } from "./test_scope";
import { mountPanel, type Group, type MountedPanel } from "./mount_panel";
import { sourceVideo } from "./pane_harness";

const ENTRIES = ["title", "artist", "album", "date", "comment", "genre", "copyright", "language"];

function taggedVideo(name: string, tags?: Record<string, string>): SourceVideo {
  const video = sourceVideo(name);
  return { ...video, format: { ...video.format, ...(tags ? { tags } : {}) } };
}


describe("MetadataOptions", () => {
  let panel: MountedPanel;

  function open(options: Group, selectedVideo: SourceVideo | null) {
    panel = mountPanel(MetadataOptions, { options, selectedVideo });
    return panel;
  }
  const entries = (group: Group | undefined) => group?.customMetadata as Record<string, string>;
  const find = (selector: string) => panel.wrapper.find(selector);

  beforeEach(() => {
    installFakeShell();
  });
  afterEach(() => panel.wrapper.unmount());

  it("fills the entries from the first video's tags as it is created and hands them over", () => {
    const cases: [Record<string, string> | undefined, Record<string, string> | null][] = [
      [{ title: "Clip", TITLE: "no", ARTIST: "no" }, { title: "Clip" }],
      [{ composer: "C" }, { artist: "C" }],
      [{ author: "A", composer: "C" }, { artist: "A" }],
      [{ artist: "", author: "A" }, { artist: "A" }],
      [{ date: "2019", creation_time: "2024-03-05T10:20:30" }, { date: "2019" }],
      [{ creation_time: "2024-03-05T10:20:30" }, { date: new Date(2024, 2, 5).toLocaleDateString() }],
      [{ date: "12:xx" }, { date: "12:xx" }],
      [{ encoder: "Lavf60", album: "Al", comment: "Co", genre: "Ge", copyright: "Cr", language: "eng" }, {
        album: "Al",
        comment: "Co",
        genre: "Ge",
        copyright: "Cr",
        language: "eng",
      }],
      [{ encoder: "Lavf60" }, null],
      [undefined, null],
    ];
    for (const [tags, filled] of cases) {
      const label = JSON.stringify(tags);
      open(defaultGroup("metadataOptions"), taggedVideo("a.mp4", tags));
      if (filled === null) {
        expect(panel.handedOver(), label).toEqual([]);
      } else {
        const handed = panel.handedOver();
        expect(handed, label).toHaveLength(1);
        expect(handed[0], label).toEqual({
          metadataMode: "remove",
          customMetadata: { ...Object.fromEntries(ENTRIES.map((e) => [e, ""])), ...filled },
          customFields: [],
        });
        expect(Object.keys(entries(handed[0])), label).toEqual(ENTRIES);
      }
      panel.wrapper.unmount();
    }
  }, LONG_TEST_MS);

  it("fills again only when the first video is another one, and never clears an entry", async () => {
    const a = taggedVideo("a.mp4", { title: "A", genre: "Vlog" });
    open({ ...defaultGroup("metadataOptions"), metadataMode: "custom" }, a);
    await find('[data-entry="title"]').setValue("Mine");
    expect(panel.handedOver()).toHaveLength(2);

    // The same video in a new selection record, as each selection change sends it.
    await panel.wrapper.setProps({ selectedVideo: JSON.parse(JSON.stringify(a)) });
    await panel.wrapper.setProps({ selectedVideo: taggedVideo("b.mp4", { encoder: "x" }) });
    await panel.wrapper.setProps({ selectedVideo: taggedVideo("c.mp4") });
    expect(panel.handedOver()).toHaveLength(2);

    await panel.wrapper.setProps({ selectedVideo: taggedVideo("d.mp4", { artist: "D" }) });
    expect(panel.handedOver()).toHaveLength(3);
    expect(entries(panel.handedOver()[2])).toMatchObject({ title: "Mine", artist: "D", genre: "Vlog" });
  });

  it("lays the given entries over its own and falls back for an unusable group", async () => {
    const cases: [Group, Group][] = [
      [
        { metadataMode: "custom", customMetadata: { extra: "E", title: "T" }, customFields: [{ key: "k", value: "" }] },
        {
          metadataMode: "custom",
          customMetadata: { ...Object.fromEntries(ENTRIES.map((e) => [e, ""])), title: "T", extra: "E" },
          customFields: [{ key: "k", value: "" }],
        },
      ],
      [
        { metadataMode: "", customMetadata: null, customFields: null },
        { metadataMode: "remove", customMetadata: Object.fromEntries(ENTRIES.map((e) => [e, ""])), customFields: [] },
      ],
      [
        { customMetadata: "title", customFields: "rows" },
        { metadataMode: "remove", customMetadata: Object.fromEntries(ENTRIES.map((e) => [e, ""])), customFields: [] },
      ],
    ];
    for (const [given, expected] of cases) {
      const label = JSON.stringify(given);
      open(defaultGroup("metadataOptions"), taggedVideo("a.mp4"));
      await panel.wrapper.setProps({ options: given });
      expect(panel.handedOver(), label).toEqual([]);
      await find('[data-mode="preserve"]').setValue(true);
      expect(panel.handedOver(), label).toEqual([{ ...expected, metadataMode: "preserve" }]);
      expect(Object.keys(entries(panel.handedOver()[0])), label).toEqual(Object.keys(entries(expected)));
      panel.wrapper.unmount();
    }
  });

  it("shows the entries and rows only in the custom mode and keeps them in the group in every mode", async () => {
    open({ metadataMode: "preserve", customMetadata: { title: "T" }, customFields: [{ key: "k", value: "v" }] }, taggedVideo("a.mp4"));
    expect(find("[data-custom-metadata]").exists()).toBe(false);
    await find('[data-mode="custom"]').setValue(true);
    expect((find('[data-entry="title"]').element as HTMLInputElement).value).toBe("T");
    expect(find("details").attributes("open")).toBeUndefined();
    await find('[data-mode="remove"]').setValue(true);
    expect(find("[data-custom-metadata]").exists()).toBe(false);
    expect(panel.handedOver().map((g) => g.metadataMode)).toEqual(["custom", "remove"]);
    expect(panel.handedOver()[1]).toMatchObject({ customMetadata: { title: "T" }, customFields: [{ key: "k", value: "v" }] });
  });

  it("adds and removes custom rows, keeping empty ones, and hands over a group the panel no longer shares", async () => {
    open({ ...defaultGroup("metadataOptions"), metadataMode: "custom" }, taggedVideo("a.mp4"));
    await find("[data-add-row]").trigger("click");
    await find("[data-add-row]").trigger("click");
    const rows = () => panel.wrapper.findAll("[data-custom-row]");
    await rows()[1].find("[data-row-key]").setValue("encoded_by");
    await rows()[1].find("[data-row-value]").setValue("me");
    await rows()[0].find("[data-row-value]").setValue("orphan");
    const beforeRemove = panel.handedOver().at(-1)!;
    const remove = rows()[0].find("[data-remove-row]");
    expect([remove.attributes("aria-label"), remove.attributes("title")]).toEqual(["Remove field", "Remove field"]);
    await remove.trigger("click");
    expect(rows()).toHaveLength(1);
    expect((rows()[0].find("[data-row-key]").element as HTMLInputElement).value).toBe("encoded_by");
    expect(panel.handedOver().map((g) => (g.customFields as unknown[]).length)).toEqual([1, 2, 2, 2, 2, 1]);
    expect(panel.handedOver().at(-1)?.customFields).toEqual([{ key: "encoded_by", value: "me" }]);
    expect(beforeRemove.customFields).toEqual([
      { key: "", value: "orphan" },
      { key: "encoded_by", value: "me" },
    ]);

    await rows()[0].find("[data-row-key]").setValue("");
    await find('[data-entry="album"]').setValue("Al");
    expect(panel.handedOver().at(-1)).toMatchObject({ customFields: [{ key: "", value: "me" }], customMetadata: { album: "Al" } });
    // Later edits leave what was handed over before alone.
    expect(panel.handedOver()[5].customFields).toEqual([{ key: "encoded_by", value: "me" }]);
    expect(entries(panel.handedOver()[5]).album).toBe("");
  });
});
