/// <reference types="vite/client" />

// Set by the build (vite.config.ts).
declare const __ZC_DEFAULT_SERVER_URL__: string;
