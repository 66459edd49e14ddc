// The current window: the page's own title bar drives it.
import { listen, type EventHandler, type Unlisten } from "./event";
import { invoke } from "./transport";

export type WindowTheme = "light" | "dark";

export function showWindow(): Promise<null> {
  return invoke("shell:window.show");
}

export function minimizeWindow(): Promise<null> {
  return invoke("shell:window.minimize");
}

export function toggleMaximizeWindow(): Promise<null> {
  return invoke("shell:window.toggle_maximize");
}

export function startDraggingWindow(): Promise<null> {
  return invoke("shell:window.start_dragging");
}

export function isWindowMaximized(): Promise<boolean> {
  return invoke("shell:window.is_maximized");
}

// `hex` is "#rrggbb"; the window is always opaque.
export function setWindowBackgroundColor(hex: string): Promise<null> {
  const channel = (at: number) => parseInt(hex.slice(at, at + 2), 16);
  return invoke("shell:window.set_background_color", {
    color: [channel(1), channel(3), channel(5), 255],
  });
}

// null lets the window follow the system.
export function setWindowTheme(theme: WindowTheme | null): Promise<null> {
  return invoke("shell:window.set_theme", { theme });
}

export function onWindowResized(
  handler: EventHandler<{ width: number; height: number }>,
): Promise<Unlisten> {
  return listen("zc://window-resized", handler);
}

// Each close request carries its number.
export function onCloseRequested(handler: EventHandler<{ request: number }>): Promise<Unlisten> {
  return listen("zc://close-requested", handler);
}
