/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import vue from "@vitejs/plugin-vue";
import tailwindcss from "@tailwindcss/vite";

// The maker's service address is one build setting for the back end and the page: CMake's
// ZC_DEFAULT_SERVER_URL, which scripts/build.sh hands to this build. Tests use an address of
// their own.
function serviceAddress(mode: string): string {
  if (mode === "test") return "https://service.zephyr-cast.test";
  const address = process.env.ZC_DEFAULT_SERVER_URL;
  if (!address) throw new Error("ZC_DEFAULT_SERVER_URL is not set: build the page with scripts/build.sh");
  return address;
}

export default defineConfig(({ mode }) => ({
  plugins: [vue(), tailwindcss()],
  define: {
    __VUE_I18N_FULL_INSTALL__: true,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
    __ZC_DEFAULT_SERVER_URL__: JSON.stringify(serviceAddress(mode)),
  },
  server: { host: "127.0.0.1", port: 1520, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, chunkSizeWarningLimit: 4096 },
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
