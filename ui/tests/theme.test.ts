import { beforeEach, describe, expect, it, vi } from "vitest";
import { colorScheme } from "./browser_fakes";
import { installFakeShell, settle, type FakeShell } from "./fake_shell";

type Theme = typeof import("../src/theme");

describe("theme", () => {
  let shell: FakeShell;
  let theme: Theme;

  beforeEach(async () => {
    localStorage.clear();
    colorScheme.set(false);
    colorScheme.listeners.clear();
    document.documentElement.removeAttribute("data-theme");
    document.body.style.backgroundColor = "rgb(29, 35, 42)";
    shell = installFakeShell();
    vi.resetModules();
    theme = await import("../src/theme");
  });

  it("reads the stored preference, the older flag only when it is absent", async () => {
    const cases: [string, Record<string, string>, string, string | null][] = [
      ["nothing stored", {}, "system", null],
      ["dark", { themePreference: "dark" }, "dark", "dark"],
      ["quoted dark", { themePreference: '"dark"' }, "dark", "dark"],
      ["padded light", { themePreference: "  light " }, "light", "light"],
      ["unknown text", { themePreference: "blue" }, "system", null],
      ["older flag true", { isDark: "true" }, "dark", "dark"],
      ["older flag quoted true", { isDark: '"true"' }, "dark", "dark"],
      ["older flag false", { isDark: "false" }, "light", "light"],
      ["preference wins over the older flag", { themePreference: "light", isDark: "true" }, "light", "light"],
    ];
    for (const [name, stored, preference, windowTheme] of cases) {
      localStorage.clear();
      for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
      shell.calls.length = 0;
      await theme.initTheme();
      expect(theme.getThemePreference(), name).toBe(preference);
      expect(shell.argsOf("shell:window.set_theme"), name).toEqual([{ theme: windowTheme }]);
      expect({ ...localStorage }, name).toEqual(stored);
    }
  });

  it("applies the effective theme to the document and the window background", async () => {
    localStorage.setItem("themePreference", "dark");
    await theme.initTheme();
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(document.documentElement.style.colorScheme).toBe("dark");
    expect(shell.argsOf("shell:window.set_background_color")).toEqual([{ color: [29, 35, 42, 255] }]);
  });

  it("follows the system's colour scheme only while the preference is system", async () => {
    await theme.initTheme();
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    colorScheme.set(true);
    await settle();
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(shell.argsOf("shell:window.set_theme")).toEqual([{ theme: null }]);

    await theme.setThemePreference("light");
    shell.calls.length = 0;
    colorScheme.set(false);
    colorScheme.set(true);
    await settle();
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(shell.calls).toEqual([]);
  });

  it("stores a picked preference after applying it", async () => {
    await theme.setThemePreference('"dark"');
    expect(localStorage.getItem("themePreference")).toBe("dark");
    expect(theme.getThemePreference()).toBe("dark");
    expect(shell.argsOf("shell:window.set_theme")).toEqual([{ theme: "dark" }]);
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  });

  it("logs failures of the window and of storage and applies the rest", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    shell.on("shell:window.set_theme", () => Promise.reject("no theme"));
    shell.on("shell:window.set_background_color", () => Promise.reject("no colour"));
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    await theme.setThemePreference("dark");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(warn.mock.calls.map((call) => call[0]).sort()).toEqual([
      "Failed to save the theme preference",
      "Failed to set the window background color",
      "Failed to set the window theme",
    ]);
  });

  it("turns CSS colours into six hexadecimal digits", () => {
    const cases: [string, string | null][] = [
      ["#FFAA00", "#ffaa00"],
      ["rgb(29, 35, 42)", "#1d232a"],
      ["rgba(255, 255, 255, 0.5)", "#ffffff"],
      ["rgb(100%, 50%, 0%)", "#ff8000"],
      ["#010203", "#010203"],
      // The two themes' page backgrounds as the web view computes them, then other colours;
      // each with the colour that the web view paints for it.
      ["oklch(1 0 0)", "#ffffff"],
      ["oklch(0.2533 0.016 252.419998)", "#1d232a"],
      ["oklch(0.6 0.1 200)", "#0d9298"],
      ["oklch(45% 0.12 300)", "#60438d"],
      ["oklch(0.6 0.1 200 / 0.3)", "#0d9298"],
      ["oklch(0.5 none 10)", "#636363"],
      ["oklch(0.7 0.3 30)", "#ff0000"],
      ["not a colour", null],
      ["rgb(1, 2)", null],
      ["color(srgb 1 0 0)", null],
    ];
    expect(cases.map(([text]) => theme.cssColorToHex(text))).toEqual(cases.map(([, hex]) => hex));
  });
});
