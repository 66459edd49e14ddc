// Browser keys whose default action the page cancels (reload, print, find, history, ...).
import { findEditableField } from "./edit_field";

const ALWAYS_BLOCKED = new Set(["F5", "F3", "BrowserBack", "BrowserForward"]);
const BLOCKED_WITH_CONTROL = new Set(["r", "p", "f", "g", "u", "j"]);

export function isBlockedKey(event: KeyboardEvent): boolean {
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  if (ALWAYS_BLOCKED.has(key)) return true;
  if ((event.ctrlKey || event.metaKey) && BLOCKED_WITH_CONTROL.has(key)) return true;
  return (
    event.altKey && (key === "ArrowLeft" || key === "ArrowRight") && findEditableField(event.target) === null
  );
}

export function blockBrowserKeys(event: KeyboardEvent): void {
  if (isBlockedKey(event)) event.preventDefault();
}
