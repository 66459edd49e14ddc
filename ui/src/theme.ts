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

// OKLCH as sRGB channels from 0 to 1 (unclamped), through OKLab and linear light.
function oklchToSrgb([lightness, chroma, hue]: number[]): number[] {
  const a = chroma * Math.cos((hue * Math.PI) / 180);
  const b = chroma * Math.sin((hue * Math.PI) / 180);
  const l = (lightness + 0.3963377774 * a + 0.2158037573 * b) ** 3;
  const m = (lightness - 0.1055613458 * a - 0.0638541728 * b) ** 3;
  const s = (lightness - 0.0894841775 * a - 1.291485548 * b) ** 3;
  const linear = [
    4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
    -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
    -0.0041960863 * l - 0.7034186147 * m + 1.707614701 * s,
  ];
  return linear.map((c) => (c <= 0.0031308 ? 12.92 * c : 1.055 * Math.max(c, 0) ** (1 / 2.4) - 0.055));
}

// A channel of rgb() or the lightness of oklch(): a number or a percentage of `whole`.
function amount(text: string, whole: number): number {
  if (text === "none") return 0;
  return text.endsWith("%") ? (Number(text.slice(0, -1)) / 100) * whole : Number(text);
}

// "#rrggbb" in lower case, or null when the text is not a colour in a form that computed styles
// use here: hex, rgb() or rgba(), oklch(); alpha is left out.
export function cssColorToHex(color: string): string | null {
  const text = color.trim().toLowerCase();
  let channels: number[];
  const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/.exec(text);
  const call = /^(rgba?|oklch)\(([^()]*)\)$/.exec(text);
  if (hex) {
    channels = hex.slice(1).map((h) => parseInt(h, 16) / 255);
  } else if (call) {
    const parts = call[2].split(/[\s,/]+/).filter(Boolean);
    if (parts.length < 3) return null;
    const [first, second, third] = parts;
    channels =
      call[1] === "oklch"
        ? oklchToSrgb([amount(first, 1), amount(second, 0.4), amount(third, 0)])
        : [first, second, third].map((c) => amount(c, 255) / 255);
  } else {
    return null;
  }
  if (channels.some((c) => !Number.isFinite(c))) return null;
  const bytes = channels.map((c) => Math.round(Math.min(1, Math.max(0, c)) * 255));
  return "#" + bytes.map((byte) => byte.toString(16).padStart(2, "0")).join("");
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
