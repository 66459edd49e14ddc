// Style sheets written in ASCII: the web view holds a sheet with any character beyond Latin-1 as
// 16-bit text, which parses slower. Each other character becomes a CSS escape, which means the
// same character in strings, names and selectors alike.
import type { Plugin } from "vite";

export function escapeNonAscii(css: string): string {
  return css.replace(/[^\x00-\x7f]/gu, (c) => `\\${c.codePointAt(0)!.toString(16)} `);
}

export function asciiStyleSheets(): Plugin {
  return {
    name: "ascii-style-sheets",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type === "asset" && file.fileName.endsWith(".css")) {
          file.source = escapeNonAscii(
            typeof file.source === "string" ? file.source : new TextDecoder().decode(file.source),
          );
        }
      }
    },
  };
}
