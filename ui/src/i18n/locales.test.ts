import { afterEach, describe, expect, it } from "vitest";
import { messages } from "../../tests/locale_tables";
import { LANGUAGES, setLocale, translate } from "./index";

// A placeholder is exactly "{name}"; every other brace is a fault.
const PLACEHOLDER = /\{([A-Za-z_][A-Za-z0-9_]*)\}/g;
// Characters that the message compiler reads as syntax outside a placeholder:
// braces, "@" (linked messages), "$" and "|" (plural forms).
const SYNTAX_CHARACTERS = /[{}@$|]/;

// Texts that a language writes just as English does, apart from the product's name: true
// cognates only.
const SAME_AS_ENGLISH: Record<string, string[]> = {
  de: ["Album", "Audio", "Genre", "Horizontal", "Maximum", "Minimum", "Pause", "Support", "Version"],
  es: ["Audio", "Horizontal", "Vertical"],
  fr: ["Album", "Audio", "Collection/Album", "Date", "Genre", "Horizontal", "Maximum", "Minimum", "Source", "Version", "Vertical", "Volume"],
  id: ["Album", "Audio", "Genre", "Horizontal", "Metadata", "Minimum", "Volume"],
  it: ["Album", "Audio", "Volume"],
  nl: ["Album", "Genre", "Open", "Percentage", "Volume"],
  pl: ["Album", "Minimum"],
  pt: ["Horizontal", "Vertical", "Volume"],
  sv: ["Album", "Artist", "Genre", "Metadata", "Support", "Version"],
  vi: ["Album"],
};

const english = messages.en;
const codes = LANGUAGES.map((language) => language.code);
const translatedCodes = codes.filter((code) => code !== "en");

function placeholderNames(text: string): string[] {
  return [...text.matchAll(PLACEHOLDER)].map((match) => match[1]).sort();
}

// Parameters for every placeholder of a text, and the text they make.
function filled(text: string): { params: Record<string, string>; expected: string } {
  const params = Object.fromEntries(placeholderNames(text).map((name) => [name, `[${name} value]`]));
  return { params, expected: text.replace(PLACEHOLDER, (_match, name: string) => `[${name} value]`) };
}

function offendingKeys(code: string, isFault: (key: string, text: string) => boolean): string[] {
  return Object.entries(messages[code])
    .filter(([key, text]) => isFault(key, text))
    .map(([key]) => key);
}

describe("locale tables", () => {
  afterEach(() => setLocale("en"));

  it("holds exactly one table per language of the language menu", () => {
    expect(Object.keys(messages).sort()).toEqual([...codes].sort());
  });

  it.each(translatedCodes)("%s holds exactly the English keys", (code) => {
    expect(Object.keys(messages[code]).sort()).toEqual(Object.keys(english).sort());
  });

  it.each(translatedCodes)("%s uses the English placeholders of every key", (code) => {
    const faults = offendingKeys(
      code,
      (key, text) => english[key] !== undefined && placeholderNames(text).join() !== placeholderNames(english[key]).join(),
    );
    expect(faults).toEqual([]);
  });

  it.each(translatedCodes)("%s keeps no English text but the product's name and true cognates", (code) => {
    const cognates = new Set(SAME_AS_ENGLISH[code] ?? []);
    const faults = offendingKeys(code, (key, text) => key !== "siteName" && text === english[key] && !cognates.has(text));
    expect(faults).toEqual([]);
  });

  it("falls back to English for a stored language without a table", () => {
    for (const code of ["xx", "en-GB", "zh", "klingon"]) {
      setLocale(code);
      expect(offendingKeys("en", (key, text) => translate(key, filled(text).params) !== filled(text).expected), code).toEqual([]);
    }
  });

  it.each(codes)("%s holds only non-empty plain texts", (code) => {
    expect(offendingKeys(code, (_key, text) => typeof text !== "string" || text.trim() === "")).toEqual([]);
  });

  it.each(codes)("%s holds no message syntax outside placeholders", (code) => {
    expect(offendingKeys(code, (_key, text) => SYNTAX_CHARACTERS.test(text.replace(PLACEHOLDER, "")))).toEqual([]);
  });

  it.each(codes)("%s renders every text as written with its placeholders filled", async (code) => {
    await setLocale(code);
    expect(offendingKeys(code, (key, text) => translate(key, filled(text).params) !== filled(text).expected)).toEqual([]);
  });
});
