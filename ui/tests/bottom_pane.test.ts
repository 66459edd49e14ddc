import { describe, expect, it } from "vitest";
import BottomPane from "../src/components/BottomPane.vue";
import { installFakeShell, settle } from "./fake_shell";
import { mountPage } from "./mount_page";

interface Shown {
  text: string;
  busy: boolean;
  bar: "none" | "indeterminate" | number;
  figure: string | null;
}

async function statusAfter(payloads: unknown[]): Promise<Shown> {
  const shell = installFakeShell();
  const wrapper = mountPage(BottomPane);
  await settle();
  for (const payload of payloads) shell.deliver("PROCESS", payload);
  await settle();
  const progress = wrapper.find("progress");
  const shown: Shown = {
    text: wrapper.find("[data-status-text]").text(),
    busy: wrapper.find("[data-status-dot]").classes().includes("pulse-slow"),
    bar: !progress.exists() ? "none" : progress.attributes("value") === undefined ? "indeterminate" : Number(progress.attributes("value")),
    figure: wrapper.find("[data-status-percent]").exists() ? wrapper.find("[data-status-percent]").text() : null,
  };
  wrapper.unmount();
  return shown;
}

const ready: Shown = { text: "Ready", busy: false, bar: "none", figure: null };

describe("BottomPane", () => {
  it("follows PROCESS", async () => {
    const cases: [string, unknown[], Shown][] = [
      ["idle at start", [], ready],
      ["text with an amount", [{ pending: "A", progress: 0.875 }], { text: "A", busy: true, bar: 0.875, figure: "87%" }],
      ["text without an amount", [{ pending: "A" }], { text: "A", busy: true, bar: "indeterminate", figure: null }],
      ["an amount given as text", [{ pending: "A", progress: "0.5" }], { text: "A", busy: true, bar: "indeterminate", figure: null }],
      ["completed returns to ready", [{ pending: "A", progress: 0.5 }, { completed: true }], ready],
      ["completed with a text stays busy", [{ completed: true, pending: "A" }], { text: "A", busy: true, bar: "indeterminate", figure: null }],
      ["an amount alone changes nothing", [{ pending: "A", progress: 0.25 }, { progress: 0.5 }], { text: "A", busy: true, bar: 0.25, figure: "25%" }],
      ["an amount alone after completed", [{ completed: true }, { progress: 0.5 }], ready],
      ["an empty text changes nothing", [{ pending: "A" }, { pending: "", completed: false }], { text: "A", busy: true, bar: "indeterminate", figure: null }],
      ["the next text replaces the last", [{ pending: "A", progress: 0.1 }, { pending: "B" }], { text: "B", busy: true, bar: "indeterminate", figure: null }],
      ["markup stays text", [{ pending: "<b>bold</b>" }], { text: "<b>bold</b>", busy: true, bar: "indeterminate", figure: null }],
    ];
    for (const [name, payloads, expected] of cases) {
      expect(await statusAfter(payloads), name).toEqual(expected);
    }
  });

  it("shows the fraction times 100, rounded down and not clamped", async () => {
    const cases: [number, string][] = [
      [0.875, "87%"],
      [1, "100%"],
      [0.29, "28%"],
      [0.13, "13%"],
      [0, "0%"],
      [1.5, "150%"],
    ];
    for (const [progress, figure] of cases) {
      const shown = await statusAfter([{ pending: "A", progress }]);
      expect(shown.figure, String(progress)).toBe(figure);
    }
  });
});
