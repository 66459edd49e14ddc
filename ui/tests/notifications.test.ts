import { DOMWrapper } from "@vue/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import Notifications from "../src/components/Notifications.vue";
import { installDialogElement } from "./dialog_fake";
import { installFakeShell, settle, type FakeShell } from "./fake_shell";
import { advance } from "./test_scope";
import { mountPage } from "./mount_page";

describe("Notifications", () => {
  let shell: FakeShell;
  let wrapper: ReturnType<typeof mountPage>;
  // The notices are drawn outside the component's own element, where they show.
  const page = new DOMWrapper(document.body);
  const messages = () => page.findAll("[data-notice] p").map((p) => p.text());

  beforeEach(async () => {
    vi.useFakeTimers();
    installDialogElement();
    shell = installFakeShell();
    wrapper = mountPage(Notifications);
    await settle();
  });
  afterEach(() => {
    wrapper.unmount();
    vi.useRealTimers();
  });

  async function notify(...payloads: unknown[]): Promise<void> {
    for (const payload of payloads) shell.deliver("NOTIFY", payload);
    await settle();
  }

  it("removes each notice after its own time-out", async () => {
    const cases: [string, number | undefined, number][] = [
      ["missing", undefined, 3000],
      ["zero", 0, 3000],
      ["given", 4000, 4000],
      ["short", 500, 500],
    ];
    for (const [name, timeout, lifetime] of cases) {
      await notify({ type: "info", message: name, timeout });
      await advance(lifetime - 1);
      expect(messages(), name).toEqual([name]);
      await advance(1);
      expect(messages(), name).toEqual([]);
    }
  });

  it("closes one notice at once and leaves the others to their timers", async () => {
    await notify({ type: "success", message: "one", timeout: 1000 }, { type: "success", message: "two", timeout: 2000 });
    await page.find("[data-notice] button").trigger("click");
    expect(messages()).toEqual(["two"]);
    await notify({ type: "info", message: "three", timeout: 5000 });
    await advance(1000);
    expect(messages()).toEqual(["two", "three"]);
    await advance(1000);
    expect(messages()).toEqual(["three"]);
  });

  it("shows equal notices twice, in order of arrival", async () => {
    await notify({ type: "info", message: "same" }, { type: "info", message: "same" }, { type: "error", message: "last" });
    expect(messages()).toEqual(["same", "same", "last"]);
  });

  it("gives each type its colour and icon, unknown ones the info look", async () => {
    const cases: [unknown, string, string][] = [
      ["success", "border-success", "circle-check"],
      ["error", "border-error", "circle-exclamation"],
      ["warning", "border-warning", "triangle-exclamation"],
      ["info", "border-info", "circle-info"],
      ["fatal", "border-info", "circle-info"],
      [undefined, "border-info", "circle-info"],
    ];
    await notify(...cases.map(([type]) => ({ type, message: String(type) })));
    const notices = page.findAll("[data-notice]");
    const looks = notices.map((n) => [
      ["border-success", "border-error", "border-warning", "border-info"].find((c) => n.classes().includes(c)),
      n.find("svg").attributes("data-icon"),
    ]);
    expect(looks).toEqual(cases.map(([, border, icon]) => [border, icon]));
  });

  it("shows only the message, as text, of a notice with a title and actions", async () => {
    await notify({ type: "success", message: "<i>done</i>", title: "Task Completed", actions: [{ label: "Open Folder" }] });
    const notice = page.find("[data-notice]");
    expect(notice.text()).toBe("<i>done</i>");
    expect(notice.find("i").exists()).toBe(false);
  });

  it("shows the notices inside the dialog opened last while it is open, so that they lie above it", async () => {
    const dialogs = ["first", "second"].map((name) => {
      const dialog = document.createElement("dialog");
      dialog.dataset.name = name;
      document.body.append(dialog);
      return dialog;
    });
    const [first, second] = dialogs;
    const place = () => (page.find("[data-notices]").element.parentElement as HTMLElement).dataset.name ?? "page";
    try {
      await notify({ type: "error", message: "failed", timeout: 60_000 });
      const steps: [() => void, string][] = [
        [() => first.showModal(), "first"],
        [() => second.showModal(), "second"],
        [() => second.close(), "first"],
        [() => second.showModal(), "second"],
        [() => first.close(), "second"],
        [() => second.close(), "page"],
      ];
      for (const [step, expected] of steps) {
        step();
        await settle();
        expect(place()).toBe(expected);
        expect(messages()).toEqual(["failed"]);
      }
      first.showModal();
      await settle();
      await page.find("[data-notice] button").trigger("click");
      expect(messages()).toEqual([]);
    } finally {
      for (const dialog of dialogs) dialog.remove();
    }
  });
});
