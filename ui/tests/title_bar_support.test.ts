import { afterEach, beforeEach, describe, expect, it } from "vitest";
import TitleBar from "../src/components/TitleBar.vue";
import { i18n } from "../src/i18n";
import { installDialogElement } from "./dialog_fake";
import { installFakeShell, settle, type FakeShell } from "./fake_shell";
import { mountPage } from "./mount_page";

// The title bar's side of the support dialog: opening it and keeping the count current.
describe("TitleBar support", () => {
  let shell: FakeShell;
  let wrapper: ReturnType<typeof mountPage>;
  let replied: number;

  async function mountBar() {
    shell = installFakeShell();
    shell.on("support_summary", () => ({ code: 20000, data: { byStatus: { replied } } }));
    shell.on("support_tickets", () => ({ code: 20000, data: { items: [] } }));
    wrapper = mountPage(TitleBar);
    await settle();
  }

  beforeEach(() => {
    localStorage.clear();
    i18n.global.locale.value = "en";
    installDialogElement();
    replied = 0;
  });
  afterEach(() => {
    wrapper.unmount();
  });

  const dialog = () => wrapper.find("[data-support-dialog]").element as HTMLDialogElement;

  it("opens the dialog from its button and from SHOW_SUPPORT, on My Tickets while answers wait", async () => {
    const cases: [string, number, () => Promise<void>, string, string | null][] = [
      ["button, nothing waiting", 0, () => wrapper.find("[data-support]").trigger("click"), "[data-new-ticket]", null],
      ["button, one answer", 1, () => wrapper.find("[data-support]").trigger("click"), "[data-ticket-list]", "1"],
      ["event, nothing waiting", 0, async () => shell.deliver("SHOW_SUPPORT"), "[data-new-ticket]", null],
      ["event, two answers", 2, async () => shell.deliver("SHOW_SUPPORT"), "[data-ticket-list]", "2"],
    ];
    for (const [name, count, opening, shown, badge] of cases) {
      replied = count;
      await mountBar();
      expect(dialog().open, name).toBe(false);
      await opening();
      await settle();
      expect(dialog().open, name).toBe(true);
      expect(wrapper.find(shown).exists(), name).toBe(true);
      expect(shell.argsOf("support_tickets"), name).toEqual(count > 0 ? [{ page: 1 }] : []);
      const tabBadge = wrapper.find("[data-tab-badge]");
      expect(tabBadge.exists() ? tabBadge.text() : null, name).toBe(badge);
      await opening();
      await settle();
      expect(dialog().open, name).toBe(true);
      wrapper.unmount();
    }
    await mountBar();
  });

  it("reloads the count when the dialog reports a created ticket", async () => {
    await mountBar();
    shell.on("support_create_ticket", () => ({ code: 20000, data: {} }));
    await wrapper.find("[data-support]").trigger("click");
    await wrapper.find("[data-subject]").setValue("Subject");
    await wrapper.find("[data-message]").setValue("Message");
    replied = 4;
    await wrapper.find("[data-new-ticket]").trigger("submit");
    await settle();
    expect(shell.commands().filter((cmd) => cmd === "support_summary")).toHaveLength(2);
    expect(wrapper.find("[data-support-badge]").text()).toBe("4");
    expect(wrapper.find("[data-tab-badge]").text()).toBe("4");
  });
});
