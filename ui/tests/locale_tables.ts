// Every language's table as its file holds it, for tests that compare shown texts with them.
import { byLocaleCode, type Table } from "../src/i18n";

export const messages = byLocaleCode(
  import.meta.glob<Table>("../src/i18n/locales/*.json", { eager: true, import: "default" }),
);
