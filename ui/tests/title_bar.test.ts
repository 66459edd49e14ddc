import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import TitleBar from "../src/components/TitleBar.vue";
import { i18n, loadLocale, setLocale, storedLocale } from "../src/i18n";
import { installFakeShell, settle, type FakeShell } from "./fake_shell";
import { messages } from "./locale_tables";
import { advance } from "./test_scope";
import { mountPage } from "./mount_page";

describe("TitleBar", () => {
  let shell: FakeShell;
  let wrapper: ReturnType<typeof mountPage>;

  async function mountBar(osType?: string) {
    // The update check at mount has its own tests.
    sessionStorage.setItem("hasCheckedUpdate", "true");
    shell = installFakeShell(osType);
    shell.on("support_summary", () => ({ code: 20000, data: { byStatus: { replied: 0 } } }));
    wrapper = mountPage(TitleBar);
    await settle();
  }

  beforeEach(() => {
    localStorage.clear();
    i18n.global.locale.value = "en";
  });
  afterEach(() => {
    wrapper.unmount();
    vi.useRealTimers();
  });

  // Every text the bar shows, each with the key it comes from.
  const texts = () => ({
    siteName: wrapper.find("[data-drag-region] h1").text(),
    checkUpdate: wrapper.find("[data-version]").attributes("title"),
    language: wrapper.find("[data-language-menu]").attributes("title"),
    theme: wrapper.find("[data-theme-menu]").attributes("title"),
    themeSystem: wrapper.find("[data-theme-option='system']").text(),
    themeLight: wrapper.find("[data-theme-option='light']").text(),
    themeDark: wrapper.find("[data-theme-option='dark']").text(),
    support: wrapper.find("[data-support]").text(),
    minimize: wrapper.find("[data-window='minimize']").attributes("title"),
    maximize: wrapper.find("[data-window='maximize']").attributes("title"),
    close: wrapper.find("[data-window='close']").attributes("title"),
  });
  const tableTexts = (code: string) =>
    Object.fromEntries(Object.keys(texts()).map((key) => [key, messages[code][key]]));

  it("shows the version and the stored language that the start-up applied", async () => {
    localStorage.setItem("locale", "ru");
    await setLocale(storedLocale());
    await mountBar();
    expect(wrapper.find("[data-version]").text()).toBe("v1.7.2");
    expect(i18n.global.locale.value).toBe("ru");
    expect(texts()).toEqual(tableTexts("ru"));
    expect(wrapper.find("[data-locale-code]").text()).toBe("RU");
  });

  it("starts in English and stores nothing while no language was picked", async () => {
    await mountBar();
    expect(i18n.global.locale.value).toBe("en");
    expect(texts()).toEqual(tableTexts("en"));
    expect(localStorage.getItem("locale")).toBeNull();
  });

  it("re-renders every text and stores the code when a language is picked", async () => {
    await mountBar();
    await wrapper.find("[data-locale='fr']").trigger("click");
    await loadLocale("fr");
    await settle();
    expect(localStorage.getItem("locale")).toBe("fr");
    expect(texts()).toEqual(tableTexts("fr"));
    expect(wrapper.find("[data-locale='fr']").classes()).toContain("menu-active");
    expect(wrapper.find("[data-locale='en']").classes()).not.toContain("menu-active");
  });

  it("shows the language code in the menu button", async () => {
    const cases: [string, string, string[]][] = [
      ["zh-CN", "中文", ["zh-CN"]],
      ["pt", "PT", ["pt"]],
      ["en", "EN", ["en"]],
      ["xyz-AB", "XYZ", []],
    ];
    for (const [stored, code, marked] of cases) {
      localStorage.setItem("locale", stored);
      await mountBar();
      const active = wrapper.findAll("[data-locale]").filter((entry) => entry.classes().includes("menu-active"));
      expect(wrapper.find("[data-locale-code]").text(), stored).toBe(code);
      expect(active.map((entry) => entry.attributes("data-locale")), stored).toEqual(marked);
      wrapper.unmount();
    }
    await mountBar();
  });

  it("applies and stores the picked theme", async () => {
    await mountBar();
    await wrapper.find("[data-theme-option='dark']").trigger("click");
    await settle();
    expect(localStorage.getItem("themePreference")).toBe("dark");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(shell.argsOf("shell:window.set_theme")).toEqual([{ theme: "dark" }]);
    expect(wrapper.find("[data-theme-menu] svg").attributes("data-icon")).toBe("moon");
    expect(wrapper.find("[data-theme-option='dark']").classes()).toContain("menu-active");
  });

  it("drives the window from its buttons and follows the maximised state", async () => {
    await mountBar();
    const middle = () => wrapper.find("[data-window='maximize']");
    expect(middle().attributes("title")).toBe("Maximize");
    shell.on("shell:window.is_maximized", () => true);
    shell.deliver("zc://window-resized", { width: 800, height: 600 });
    await settle();
    expect(middle().attributes("title")).toBe("Restore");
    shell.calls.length = 0;
    await wrapper.find("[data-window='minimize']").trigger("click");
    await middle().trigger("click");
    expect(shell.commands()).toEqual(["shell:window.minimize", "shell:window.toggle_maximize"]);
  });

  it("moves the window on a drag from the bar and maximises on a double press, but not from its controls", async () => {
    await mountBar();
    // Each case: where the press lands, the press, the buttons held at the next move.
    const cases: [string, string, MouseEventInit, number, string[]][] = [
      ["drag on the bar", "[data-drag-region]", { button: 0, detail: 1 }, 1, ["shell:window.start_dragging"]],
      ["click on the bar", "[data-drag-region]", { button: 0, detail: 1 }, 0, []],
      ["double press on the name", "[data-drag-region] h1", { button: 0, detail: 2 }, 1, ["shell:window.toggle_maximize"]],
      ["secondary button", "[data-drag-region]", { button: 2, detail: 1 }, 2, []],
      ["press on the version label", "[data-version]", { button: 0, detail: 1 }, 1, []],
      ["press on a menu trigger", "[data-language-menu] svg", { button: 0, detail: 1 }, 1, []],
    ];
    for (const [name, selector, press, buttons, commands] of cases) {
      shell.calls.length = 0;
      wrapper.find(selector).element.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, ...press }));
      window.dispatchEvent(new MouseEvent("mousemove", { buttons }));
      window.dispatchEvent(new MouseEvent("mousemove", { buttons }));
      expect(shell.commands(), name).toEqual(commands);
    }
  });

  it("asks the shell's exit question before closing, which ends the program on yes", async () => {
    await mountBar();
    shell.on("shell:process.ask_exit", () => true);
    shell.calls.length = 0;
    await wrapper.find("[data-window='close']").trigger("click");
    await settle();
    expect(shell.commands()).toEqual(["shell:process.ask_exit"]);
    expect(shell.argsOf("shell:process.ask_exit")).toEqual([
      { title: "Confirm", message: "Are you sure you want to exit the application?" },
    ]);
  });

  it("shows the count of answered tickets from the support summary", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const cases: [string, () => unknown, string | null, boolean][] = [
      ["99 replied", () => ({ code: 20000, data: { byStatus: { replied: 99 } } }), "99", true],
      ["100 replied", () => ({ code: 20000, data: { byStatus: { replied: 100 } } }), "99+", true],
      ["none replied", () => ({ code: 20000, data: { byStatus: { replied: 0 } } }), null, false],
      ["count null", () => ({ code: 20000, data: { byStatus: { replied: null } } }), null, false],
      ["no status", () => ({ code: 20000, data: {} }), null, false],
      ["refused by the service", () => ({ code: 40100, data: { byStatus: { replied: 5 } } }), null, false],
      ["failed call", () => Promise.reject("offline"), null, false],
    ];
    for (const [name, reply, badge, alert] of cases) {
      shell = installFakeShell();
      shell.on("support_summary", reply);
      wrapper = mountPage(TitleBar);
      await settle();
      const button = wrapper.find("[data-support]");
      const shown = wrapper.find("[data-support-badge]");
      expect(shown.exists() ? shown.text() : null, name).toBe(badge);
      expect(button.classes().includes("text-error-legible"), name).toBe(alert);
      expect(button.classes().includes("text-success-legible"), name).toBe(!alert);
      wrapper.unmount();
    }
    expect(warn).toHaveBeenCalledWith("Support summary unavailable:", "offline");
    await mountBar();
  });

  it("reloads the support summary every 10 minutes", async () => {
    vi.useFakeTimers();
    await mountBar();
    let replied = 0;
    shell.on("support_summary", () => ({ code: 20000, data: { byStatus: { replied: ++replied } } }));
    await advance(599_999);
    expect(wrapper.find("[data-support-badge]").exists()).toBe(false);
    await advance(1);
    expect(wrapper.find("[data-support-badge]").text()).toBe("1");
    await advance(600_000);
    expect(wrapper.find("[data-support-badge]").text()).toBe("2");
  });

  it("leaves the window buttons to macOS and makes room for them", async () => {
    await mountBar("macos");
    expect(wrapper.find("[data-window]").exists()).toBe(false);
    expect(wrapper.find("[data-drag-region]").classes()).toContain("pl-[78px]");
  });
});
