/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";
import vue from "@vitejs/plugin-vue";
import tailwindcss from "@tailwindcss/vite";
import VueI18nPlugin from "@intlify/unplugin-vue-i18n/vite";
import { fileURLToPath } from "node:url";

// The maker's service address is one build setting for the back end and the page: CMake's
// ZC_DEFAULT_SERVER_URL, which scripts/build.sh hands to this build. Tests use an address of
// their own.
function serviceAddress(mode: string): string {
  if (mode === "test") return "https://service.zephyr-cast.test";
  const address = process.env.ZC_DEFAULT_SERVER_URL;
  if (!address) throw new Error("ZC_DEFAULT_SERVER_URL is not set: build the page with scripts/build.sh");
  return address;
}

// The language tables are compiled with the page, so the page compiles no text while it starts
// and carries no message compiler. Tests read the tables as the files hold them.
function compiledTables(mode: string) {
  if (mode === "test") return [];
  return [
    VueI18nPlugin({
      include: fileURLToPath(new URL("./src/i18n/locales/*.json", import.meta.url)),
      dropMessageCompiler: true,
    }),
  ];
}

// Style sheets written in ASCII, as the scripts are (see the build options): each other character
// becomes a CSS escape, which stands for the same character in strings, names and selectors.
function asciiStyleSheets(): Plugin {
  const escape = (css: string) =>
    css.replace(/[^\x00-\x7f]/gu, (c) => `\\${c.codePointAt(0)!.toString(16)} `);
  return {
    name: "ascii-style-sheets",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type === "asset" && file.fileName.endsWith(".css")) {
          file.source = escape(
            typeof file.source === "string" ? file.source : new TextDecoder().decode(file.source),
          );
        }
      }
    },
  };
}

export default defineConfig(({ mode }) => ({
  plugins: [vue(), tailwindcss(), ...compiledTables(mode), asciiStyleSheets()],
  define: {
    // The components are written with the composition API only.
    __VUE_OPTIONS_API__: false,
    __VUE_PROD_DEVTOOLS__: false,
    __VUE_I18N_FULL_INSTALL__: true,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
    __ZC_DEFAULT_SERVER_URL__: JSON.stringify(serviceAddress(mode)),
  },
  server: { host: "127.0.0.1", port: 1520, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    chunkSizeWarningLimit: 4096,
    // The web view holds a script with any character beyond Latin-1 as 16-bit text and parses
    // and runs it markedly slower: scripts are written in ASCII, other characters escaped.
    rolldownOptions: { output: { charset: "ascii" } },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.ts", "src/**/*.test.ts"],
    setupFiles: ["tests/setup.ts"],
    restoreMocks: true,
    // Tests wait on conditions, not on time; these limits only end a test that hangs, also on
    // a machine loaded far beyond its cores. Longer tests set their own (tests/test_scope.ts).
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
}));
