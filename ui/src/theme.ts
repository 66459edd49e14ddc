// The theme preference: applied to the document, the native window and its background, and
// followed as the system's colour scheme changes.
import { setWindowBackgroundColor, setWindowTheme } from "./shell/window";
import { readLocal, writeLocal } from "./storage";

export type ThemePreference = "system" | "light" | "dark";
export type EffectiveTheme = "light" | "dark";

const PREFERENCE_KEY = "themePreference";
const LEGACY_DARK_KEY = "isDark";
const PREFERENCES: readonly ThemePreference[] = ["system", "light", "dark"];

let preference: ThemePreference = "system";

const darkScheme = window.matchMedia("(prefers-color-scheme: dark)");
darkScheme.addEventListener("change", () => {
  if (preference === "system") void applyTheme();
});

export function normalizeThemePreference(text: string | null | undefined): ThemePreference {
  const value = (text ?? "").replaceAll('"', "").trim();
  return PREFERENCES.find((p) => p === value) ?? "system";
}

export function getThemePreference(): ThemePreference {
  return preference;
}

export function effectiveTheme(): EffectiveTheme {
  if (preference !== "system") return preference;
  return darkScheme.matches ? "dark" : "light";
}

// "#rrggbb" in lower case, or null when the text is not a colour.
export function cssColorToHex(color: string): string | null {
  const sentinel = "#010203";
  const canvas = document.createElement("canvas");
  canvas.width = 1;
  canvas.height = 1;
  const context = canvas.getContext("2d");
  if (!context) return null;
  context.fillStyle = sentinel;
  context.fillStyle = color;
  if (context.fillStyle === sentinel) return null;
  context.fillRect(0, 0, 1, 1);
  const [red, green, blue] = context.getImageData(0, 0, 1, 1).data;
  return "#" + [red, green, blue].map((byte) => byte.toString(16).padStart(2, "0")).join("");
}

export function applyTheme(): Promise<void> {
  const theme = effectiveTheme();
  const root = document.documentElement;
  root.setAttribute("data-theme", theme);
  root.style.colorScheme = theme;
  const hex = cssColorToHex(getComputedStyle(document.body).backgroundColor);
  if (!hex) return Promise.resolve();
  return setWindowBackgroundColor(hex).then(
    () => undefined,
    (err) => console.warn("Failed to set the window background color", err),
  );
}

export function applyWindowTheme(): Promise<void> {
  return setWindowTheme(preference === "system" ? null : preference).then(
    () => undefined,
    (err) => console.warn("Failed to set the window theme", err),
  );
}

function storedPreference(): string | null {
  const stored = readLocal(PREFERENCE_KEY);
  if (stored !== null) return stored;
  const legacy = readLocal(LEGACY_DARK_KEY);
  if (legacy === null) return null;
  return legacy.includes("true") ? "dark" : "light";
}

// Reads the stored preference and applies it; the returned promise settles when the window
// has taken it.
export function initTheme(): Promise<void> {
  preference = normalizeThemePreference(storedPreference());
  return Promise.all([applyWindowTheme(), applyTheme()]).then(() => undefined);
}

export function setThemePreference(text: string): Promise<void> {
  preference = normalizeThemePreference(text);
  const applied = Promise.all([applyWindowTheme(), applyTheme()]).then(() => undefined);
  try {
    writeLocal(PREFERENCE_KEY, preference);
  } catch (err) {
    console.warn("Failed to save the theme preference", err);
  }
  return applied;
}
