// The page's start-up: shared facilities first, then the root component.
import { createApp, type App as VueApp } from "vue";
import App from "./App.vue";
import { blockBrowserKeys } from "./blocked_keys";
import { showEditMenu } from "./edit_menu";
import { i18n, setLocale, storedLocale } from "./i18n";
import { PageIcon } from "./icons";
import { installLogForwarding } from "./log_forwarding";
import { bumpModalBox } from "./modal_bump";
import { emit, listen } from "./shell/event";
import { initTheme } from "./theme";

declare module "vue" {
  interface ComponentCustomProperties {
    $emiter: typeof emit;
    $listen: typeof listen;
  }
}

// The page mounts in the stored language: only a language other than English waits for its table.
export async function startPage(mountPoint: string | Element = "#app"): Promise<VueApp> {
  const language = setLocale(storedLocale());

  installLogForwarding();

  window.addEventListener("error", (event) => {
    console.error("Uncaught error:", event.error ?? event.message);
  });
  window.addEventListener("unhandledrejection", (event) => {
    console.error("Unhandled promise rejection:", event.reason);
  });

  try {
    void initTheme();
  } catch (err) {
    console.error("Failed to apply the theme:", err);
  }

  document.addEventListener("pointerdown", bumpModalBox);
  document.addEventListener("contextmenu", (event) => void showEditMenu(event));
  document.addEventListener("keydown", blockBrowserKeys);

  await language;
  const app = configureApp(createApp(App));
  app.mount(mountPoint);
  return app;
}

// What every component of the page relies on: translations, error logging, the bus, icons.
export function configureApp(app: VueApp): VueApp {
  app.use(i18n);
  app.config.errorHandler = (err, _instance, info) => {
    console.error(`Vue error (${info}):`, err);
  };
  app.config.globalProperties.$emiter = emit;
  app.config.globalProperties.$listen = listen;
  app.component("font-awesome-icon", PageIcon);
  return app;
}
