import { describe, expect, it } from "vitest";
import { i18n, loadLocale, setLocale, translate } from "../src/i18n";
import { messages } from "./locale_tables";

describe("language tables on demand", () => {
  it("holds English alone until another language is asked for", () => {
    expect(i18n.global.availableLocales).toEqual(["en"]);
  });

  it("switches to the last language asked for, whichever table arrives last", async () => {
    // Each case uses languages of its own, so that their tables are still to be fetched.
    const cases: [string, string[], string[], string, string][] = [
      ["two tables on their way", [], ["de", "fr"], "fr", "fr"],
      ["the later table already there", ["es"], ["it", "es"], "es", "es"],
      ["back to English meanwhile", [], ["ja", "en"], "en", "en"],
      ["a code without a table meanwhile", [], ["ko", "xx"], "xx", "en"],
    ];
    for (const [name, loaded, asked, active, texts] of cases) {
      await Promise.all(loaded.map(loadLocale));
      await Promise.all(asked.map(setLocale));
      expect(i18n.global.locale.value, name).toBe(active);
      expect(translate("language"), name).toBe(messages[texts].language);
      const tables = asked.filter((code) => code in messages);
      expect(i18n.global.availableLocales, name).toEqual(expect.arrayContaining(tables));
    }
  });
});
