import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import BatchResultDialog from "../src/components/BatchResultDialog.vue";
import { installDialogElement } from "./dialog_fake";
import { installFakeShell, settle, type FakeShell } from "./fake_shell";
import { mountPage } from "./mount_page";

const failures = [
  { video: "a.mp4", reason: "Unknown encoder", details: "Output: /o/a_1.mp4\nEncoder: libx264\nExit code: 1\n\nUnknown encoder" },
  { video: "b.mp4", reason: "FFmpeg exit code 9", details: "Output: /o/b_1.mp4\nEncoder: h264_nvenc\nExit code: 9\n" },
];

describe("BatchResultDialog", () => {
  let shell: FakeShell;
  let wrapper: ReturnType<typeof mountPage>;
  type Shown = { show(succeeded: number, failures: unknown[]): void };

  beforeEach(() => {
    installDialogElement();
    shell = installFakeShell();
    shell.on("shell:clipboard.write_text", () => null);
    wrapper = mountPage(BatchResultDialog);
  });
  afterEach(() => {
    wrapper.unmount();
    vi.useRealTimers();
  });

  const dialog = () => wrapper.find("dialog").element as HTMLDialogElement;

  it("opens again on a dialog that is already open and takes the new figures", async () => {
    const vm = wrapper.vm as unknown as Shown;
    vm.show(0, failures);
    await settle();
    expect(dialog().open).toBe(true);
    expect(wrapper.find("[data-open-folder]").exists()).toBe(false);
    expect(() => vm.show(3, failures.slice(0, 1))).not.toThrow();
    await settle();
    expect(wrapper.find("[data-summary]").text()).toBe("3 succeeded, 1 failed. Click a video to see the error.");
    expect(wrapper.findAll("[data-failure]")).toHaveLength(1);
    await wrapper.find("[data-open-folder]").trigger("click");
    expect(wrapper.emitted("open-folder")).toHaveLength(1);
    expect(dialog().open).toBe(true);
  });

  it("shows every row collapsed at each opening, also rows opened in the batch before", async () => {
    const vm = wrapper.vm as unknown as Shown;
    const opened = () => wrapper.findAll("[data-failure]").map((row) => (row.element as HTMLDetailsElement).open);
    for (const [previous, next] of [
      [failures, failures],
      [failures, [...failures].reverse()],
      [failures, failures.slice(0, 1)],
    ]) {
      vm.show(0, previous);
      await settle();
      for (const row of wrapper.findAll("[data-failure]")) (row.element as HTMLDetailsElement).open = true;
      expect(opened().every(Boolean)).toBe(true);
      await wrapper.find("[data-close]").trigger("click");
      vm.show(1, next);
      await settle();
      expect(opened()).toEqual(next.map(() => false));
      await wrapper.find("[data-close]").trigger("click");
    }
  });

  it("copies every failure with separators and shows Copied for two seconds after the first press", async () => {
    vi.useFakeTimers();
    (wrapper.vm as unknown as Shown).show(1, failures);
    await settle();
    await wrapper.find("[data-copy]").trigger("click");
    await settle();
    expect(shell.argsOf("shell:clipboard.write_text")[0].text).toBe(
      `${failures[0].video}\n${failures[0].reason}\n${failures[0].details}\n\n----------------\n\n` +
        `${failures[1].video}\n${failures[1].reason}\n${failures[1].details}`,
    );
    expect(wrapper.find("[data-copy]").text()).toBe("Copied");
    vi.advanceTimersByTime(1000);
    await wrapper.find("[data-copy]").trigger("click");
    await settle();
    vi.advanceTimersByTime(1000);
    await settle();
    expect(wrapper.find("[data-copy]").text()).toBe("Copy Error Details");
  });

  it("logs a failed copy and keeps the label", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.on("shell:clipboard.write_text", () => Promise.reject("no clipboard"));
    (wrapper.vm as unknown as Shown).show(0, failures.slice(0, 1));
    await wrapper.find("[data-copy]").trigger("click");
    await settle();
    expect(error).toHaveBeenCalledWith("Copy failed:", "no clipboard");
    expect(wrapper.find("[data-copy]").text()).toBe("Copy Error Details");
  });

  it("closes before it asks for the support dialog", async () => {
    const events: string[] = [];
    shell.on("shell:event.emit", ({ event }) => {
      events.push(`${event} while ${dialog().open ? "open" : "closed"}`);
      return null;
    });
    (wrapper.vm as unknown as Shown).show(0, failures);
    await wrapper.find("[data-contact-support]").trigger("click");
    expect(events).toEqual(["SHOW_SUPPORT while closed"]);
  });
});
