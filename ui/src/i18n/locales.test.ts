import { afterEach, describe, expect, it } from "vitest";
import { LANGUAGES, messages, setLocale, translate } from "./index";

// A placeholder is exactly "{name}"; every other brace is a fault.
const PLACEHOLDER = /\{([A-Za-z_][A-Za-z0-9_]*)\}/g;
// Characters that the message compiler reads as syntax outside a placeholder:
// braces, "@" (linked messages), "$" and "|" (plural forms).
const SYNTAX_CHARACTERS = /[{}@$|]/;

const english = messages.en;
const codes = LANGUAGES.map((language) => language.code);
const translatedCodes = codes.filter((code) => code !== "en");

function placeholderNames(text: string): string[] {
  return [...text.matchAll(PLACEHOLDER)].map((match) => match[1]).sort();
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

  it.each(codes)("%s holds only non-empty plain texts", (code) => {
    expect(offendingKeys(code, (_key, text) => typeof text !== "string" || text.trim() === "")).toEqual([]);
  });

  it.each(codes)("%s holds no message syntax outside placeholders", (code) => {
    expect(offendingKeys(code, (_key, text) => SYNTAX_CHARACTERS.test(text.replace(PLACEHOLDER, "")))).toEqual([]);
  });

  it.each(codes)("%s renders every text as written with its placeholders filled", (code) => {
    setLocale(code);
    const faults = offendingKeys(code, (key, text) => {
      const params = Object.fromEntries(placeholderNames(text).map((name) => [name, `[${name} value]`]));
      const expected = text.replace(PLACEHOLDER, (_match, name: string) => `[${name} value]`);
      return translate(key, params) !== expected;
    });
    expect(faults).toEqual([]);
  });
});
