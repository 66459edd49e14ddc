// The page's one translation instance, its tables, the languages of the language menu and the
// stored choice among them.
import { createI18n } from "vue-i18n";
import { readLocal, writeLocal } from "../storage";
import en from "./locales/en.json";

export interface Language {
  code: string;
  name: string;
}

export const LANGUAGES: readonly Language[] = [
  { code: "en", name: "English" },
  { code: "zh-CN", name: "简体中文" },
  { code: "ru", name: "Русский" },
  { code: "ar", name: "العربية" },
  { code: "de", name: "Deutsch" },
  { code: "es", name: "Español" },
  { code: "fr", name: "Français" },
  { code: "he", name: "עברית" },
  { code: "hi", name: "हिन्दी" },
  { code: "id", name: "Bahasa Indonesia" },
  { code: "it", name: "Italiano" },
  { code: "ja", name: "日本語" },
  { code: "ko", name: "한국어" },
  { code: "nl", name: "Nederlands" },
  { code: "pl", name: "Polski" },
  { code: "pt", name: "Português" },
  { code: "sv", name: "Svenska" },
  { code: "th", name: "ไทย" },
  { code: "tr", name: "Türkçe" },
  { code: "uk", name: "Українська" },
  { code: "vi", name: "Tiếng Việt" },
];

export const DEFAULT_LOCALE = "en";

const LOCALE_KEY = "locale";

export type Table = Record<string, string>;

// Tables keyed by their language code, from files keyed by their paths.
export function byLocaleCode<T>(files: Record<string, T>): Record<string, T> {
  return Object.fromEntries(
    Object.entries(files).map(([path, file]) => [path.replace(/^.*\/([^/]+)\.json$/, "$1"), file]),
  );
}

// English is the fallback and comes with the page; every other table is fetched when needed.
const loaders = byLocaleCode(
  import.meta.glob<Table>(["./locales/*.json", "!./locales/en.json"], { import: "default" }),
);
const messages: Record<string, Table> = { [DEFAULT_LOCALE]: en };

export const i18n = createI18n({
  legacy: false,
  locale: DEFAULT_LOCALE,
  fallbackLocale: DEFAULT_LOCALE,
  messages,
  missingWarn: false,
  fallbackWarn: false,
});

let requestedLocale = DEFAULT_LOCALE;

export function translate(key: string, params: Record<string, unknown> = {}): string {
  return i18n.global.t(key, params);
}

function isLoaded(code: string): boolean {
  return !(code in loaders) || i18n.global.availableLocales.includes(code);
}

// Fetches the table of a language; a code without a table has nothing to fetch.
export async function loadLocale(code: string): Promise<void> {
  if (isLoaded(code)) return;
  try {
    i18n.global.setLocaleMessage(code, await loaders[code]());
  } catch (err) {
    console.warn(`Failed to load the ${code} texts:`, err);
  }
}

// Switches to a language once its table is there, unless another one was asked for meanwhile.
// A code without a table shows the English texts.
export async function setLocale(code: string): Promise<void> {
  requestedLocale = code;
  if (!isLoaded(code)) await loadLocale(code);
  if (requestedLocale === code) i18n.global.locale.value = code;
}

export function storedLocale(): string {
  return readLocal(LOCALE_KEY) ?? DEFAULT_LOCALE;
}

export function storeLocale(code: string): void {
  writeLocal(LOCALE_KEY, code);
}
