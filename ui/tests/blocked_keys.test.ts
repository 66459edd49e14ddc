import { describe, expect, it } from "vitest";
import { isBlockedKey } from "../src/blocked_keys";

describe("blocked keys", () => {
  it("cancels the browser's own keys and nothing else", () => {
    document.body.innerHTML = `<input id="field"><div id="plain"></div>`;
    const field = document.getElementById("field")!;
    const plain = document.getElementById("plain")!;
    const cases: [string, KeyboardEventInit, HTMLElement, boolean][] = [
      ["F5", { key: "F5" }, plain, true],
      ["F3", { key: "F3" }, field, true],
      ["history back", { key: "BrowserBack" }, plain, true],
      ["history forward", { key: "BrowserForward" }, plain, true],
      ["Ctrl+R", { key: "r", ctrlKey: true }, plain, true],
      ["Ctrl+Shift+R", { key: "R", ctrlKey: true, shiftKey: true }, plain, true],
      ["Cmd+R", { key: "r", metaKey: true }, plain, true],
      ["Ctrl+P", { key: "p", ctrlKey: true }, field, true],
      ["Ctrl+F", { key: "f", ctrlKey: true }, plain, true],
      ["Ctrl+G", { key: "g", ctrlKey: true }, plain, true],
      ["Ctrl+U", { key: "u", ctrlKey: true }, plain, true],
      ["Ctrl+J", { key: "j", ctrlKey: true }, plain, true],
      ["Ctrl+C", { key: "c", ctrlKey: true }, field, false],
      ["Ctrl+V", { key: "v", ctrlKey: true }, field, false],
      ["Ctrl+A", { key: "a", ctrlKey: true }, plain, false],
      ["r alone", { key: "r" }, field, false],
      ["Alt+Left outside a field", { key: "ArrowLeft", altKey: true }, plain, true],
      ["Alt+Right outside a field", { key: "ArrowRight", altKey: true }, plain, true],
      ["Alt+Left in a field", { key: "ArrowLeft", altKey: true }, field, false],
      ["Left alone", { key: "ArrowLeft" }, plain, false],
      ["F4", { key: "F4" }, plain, false],
    ];
    const blocked = cases.map(([, init, target]) => {
      const event = new KeyboardEvent("keydown", { bubbles: true, ...init });
      target.dispatchEvent(event);
      return isBlockedKey(event);
    });
    expect(Object.fromEntries(cases.map(([name], i) => [name, blocked[i]]))).toEqual(
      Object.fromEntries(cases.map(([name, , , expected]) => [name, expected])),
    );
  });
});
