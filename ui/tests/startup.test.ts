import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { createApp, defineComponent, getCurrentInstance, h, onMounted } from "vue";
import type { FrontendLogRecord } from "../src/shell/commands";
import { LANGUAGES } from "../src/i18n";
import { configureApp, startPage } from "../src/startup";
import { installFakeShell, settle, type FakeShell } from "./fake_shell";
import { messages } from "./locale_tables";

const METHODS = ["log", "info", "warn", "error", "debug"] as const;

describe("page start-up", () => {
  let shell: FakeShell;
  const originals = Object.fromEntries(METHODS.map((m) => [m, console[m]]));
  const shown: Record<string, unknown[][]> = Object.fromEntries(METHODS.map((m) => [m, []]));
  let commandsAtStart: string[];
  let closedAtShow: number | undefined;
  // What is not on screen at start: the dialogs and the items of the title bar's menus.
  const CLOSED = ["dialog", "[data-locale]", "[data-theme-option]"].map((part) => `#app ${part}`).join(", ");
  const DIALOGS = ["download-dialog", "update-dialog", "support-dialog", "batch-result"];

  beforeAll(async () => {
    for (const m of METHODS) console[m] = (...args: unknown[]) => void shown[m].push(args);
    sessionStorage.setItem("hasCheckedUpdate", "true"); // the update check has its own tests
    shell = installFakeShell();
    shell.on("support_summary", () => ({ code: 20000, data: { byStatus: { replied: 0 } } }));
    shell.on("shell:window.show", () => {
      closedAtShow = document.querySelectorAll(CLOSED).length;
      return null;
    });
    document.body.innerHTML = `<div id="app"></div>`;
    startPage();
    await settle();
    commandsAtStart = shell.commands();
  });
  afterAll(() => {
    for (const m of METHODS) console[m] = originals[m];
  });
  beforeEach(() => {
    shell.calls.length = 0;
    for (const m of METHODS) shown[m].length = 0;
  });

  it("applies the theme before mounting, then shows the window", () => {
    const at = (cmd: string) => commandsAtStart.indexOf(cmd);
    expect(at("shell:window.set_theme")).toBeGreaterThanOrEqual(0);
    expect(at("shell:window.set_theme")).toBeLessThan(at("shell:window.show"));
    expect(at("shell:window.set_background_color")).toBeLessThan(at("shell:window.show"));
    expect(document.querySelector("#app header[data-drag-region]")).not.toBeNull();
    expect(document.querySelectorAll("#app [data-column]")).toHaveLength(3);
    expect(document.querySelector("#app footer")).not.toBeNull();
  });

  it("asks for the window before it renders what is closed, and renders that right after", () => {
    expect(closedAtShow).toBe(0);
    for (const dialog of DIALOGS) {
      expect(document.querySelector(`#app dialog[data-${dialog}]`), dialog).not.toBeNull();
    }
    expect(document.querySelectorAll("#app [data-locale]")).toHaveLength(LANGUAGES.length);
    expect(document.querySelectorAll("#app [data-theme-option]")).toHaveLength(3);
  });

  it("asks the shell's exit question for the window's close request, whatever the answer", async () => {
    for (const [request, answer] of [[1, false], [2, true]] as const) {
      shell.on("shell:process.ask_exit", () => answer);
      shell.calls.length = 0;
      shell.deliver("zc://close-requested", { request });
      await settle();
      expect(shell.commands(), String(answer)).toEqual(["shell:process.ask_exit"]);
      expect(shell.argsOf("shell:process.ask_exit")).toEqual([
        { title: "Confirm", message: "Are you sure you want to exit the application?", request },
      ]);
    }
  });

  it("logs uncaught errors and unhandled rejections, and forwards them", async () => {
    const error = new Error("thrown somewhere");
    window.dispatchEvent(new ErrorEvent("error", { error, message: error.message }));
    window.dispatchEvent(new ErrorEvent("error", { message: "Script error." }));
    window.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: "lost promise" }));
    expect(shown.error).toEqual([
      ["Uncaught error:", error],
      ["Uncaught error:", "Script error."],
      ["Unhandled promise rejection:", "lost promise"],
    ]);
    window.dispatchEvent(new Event("beforeunload"));
    await settle();
    const records = shell.argsOf("write_frontend_logs").flatMap((a) => a.records as FrontendLogRecord[]);
    expect(records.map((r) => [r.level, r.message.split("\n")[0]])).toEqual([
      ["error", "Uncaught error: Error: thrown somewhere"],
      ["error", "Uncaught error: Script error."],
      ["error", "Unhandled promise rejection: lost promise"],
    ]);
  });

  it("blocks browser keys and the web view's own context menu", async () => {
    const key = new KeyboardEvent("keydown", { key: "F5", bubbles: true, cancelable: true });
    const menu = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.querySelector("footer")!.dispatchEvent(key);
    document.querySelector("footer")!.dispatchEvent(menu);
    await settle();
    expect([key.defaultPrevented, menu.defaultPrevented]).toEqual([true, true]);
    expect(shell.commands()).not.toContain("shell:menu.popup");
  });

  it("gives components the bus operations and logs their errors", async () => {
    const heard: unknown[] = [];
    const Failing = defineComponent({
      setup() {
        const { $emiter, $listen } = getCurrentInstance()!.proxy!;
        onMounted(async () => {
          await $listen("PING", ({ payload }) => void heard.push(payload));
          await $emiter("PING", { n: 1 });
          throw new Error("mount failed");
        });
        return () => h("div");
      },
    });
    const host = document.createElement("div");
    document.body.append(host);
    configureApp(createApp(Failing)).mount(host);
    await settle();
    expect(heard).toEqual([{ n: 1 }]);
    expect(shown.error).toHaveLength(1);
    expect(shown.error[0][0]).toMatch(/^Vue error \(.+\):$/);
    expect((shown.error[0][1] as Error).message).toBe("mount failed");
  });
});

describe("page start-up when the window cannot be shown", () => {
  it("goes on without a word", async () => {
    vi.resetModules();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    sessionStorage.setItem("hasCheckedUpdate", "true");
    const shell = installFakeShell();
    shell.on("shell:window.show", () => Promise.reject("no window"));
    shell.on("support_summary", () => ({ code: 20000 }));
    document.body.innerHTML = `<div id="app"></div>`;
    const { startPage: start } = await import("../src/startup");
    start();
    await settle();
    expect(shell.commands()).toContain("shell:window.show");
    expect(error).not.toHaveBeenCalled();
  });
});

describe("page start-up in the stored language", () => {
  it("shows the window with the stored language's texts", async () => {
    const cases: [string | null, string][] = [
      ["de", "de"],
      ["zh-CN", "zh-CN"],
      ["xx", "en"],
      [null, "en"],
    ];
    for (const [stored, texts] of cases) {
      vi.resetModules();
      localStorage.clear();
      if (stored) localStorage.setItem("locale", stored);
      sessionStorage.setItem("hasCheckedUpdate", "true");
      const shell = installFakeShell();
      shell.on("support_summary", () => ({ code: 20000 }));
      const atShow: (string | null)[] = [];
      shell.on("shell:window.show", () => {
        atShow.push(document.querySelector("[data-language-menu]")?.getAttribute("title") ?? null);
        return null;
      });
      document.body.innerHTML = `<div id="app"></div>`;
      const { startPage: start } = await import("../src/startup");
      const app = await start();
      await settle();
      expect(atShow, String(stored)).toEqual([messages[texts].language]);
      app.unmount();
    }
  });
});
