// Which element a pointer or key press counts as a text field, and the text selected in it.

export type EditableField = HTMLInputElement | HTMLTextAreaElement | HTMLElement;

const TEXT_INPUT_TYPES = new Set(["", "text", "search", "url", "tel", "email", "password", "number"]);
const EDITING_HOST_STATES = new Set(["", "true", "plaintext-only"]);

function startElement(target: EventTarget | null): Element | null {
  if (target instanceof Element) return target;
  if (target instanceof Node) return target.parentElement;
  return null;
}

// The nearest element with a recognised contenteditable state decides; an unknown value
// inherits from further up.
function editingHost(start: Element): HTMLElement | null {
  for (let el = start.closest("[contenteditable]"); el; el = el.parentElement?.closest("[contenteditable]") ?? null) {
    const state = (el.getAttribute("contenteditable") ?? "").toLowerCase();
    if (EDITING_HOST_STATES.has(state)) return el instanceof HTMLElement ? el : null;
    if (state === "false") return null;
  }
  return null;
}

export function findEditableField(target: EventTarget | null): EditableField | null {
  const start = startElement(target);
  if (!start) return null;
  const control = start.closest("input, textarea");
  if (control instanceof HTMLTextAreaElement) return control;
  if (control instanceof HTMLInputElement) {
    const type = (control.getAttribute("type") ?? "").toLowerCase();
    return TEXT_INPUT_TYPES.has(type) ? control : null;
  }
  return editingHost(start);
}

export function isTextControl(field: EditableField): field is HTMLInputElement | HTMLTextAreaElement {
  return field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement;
}

export function isWritable(field: EditableField): boolean {
  if (!isTextControl(field)) return true;
  return !field.readOnly && !field.disabled;
}

export function isPasswordField(field: EditableField): boolean {
  return field instanceof HTMLInputElement && field.type === "password";
}

export interface SavedSelection {
  start: number;
  end: number;
  direction: "forward" | "backward" | "none";
}

export function fieldSelection(field: EditableField | null): SavedSelection | null {
  if (!field || !isTextControl(field) || field.selectionStart === null || field.selectionEnd === null) {
    return null;
  }
  return {
    start: field.selectionStart,
    end: field.selectionEnd,
    direction: field.selectionDirection ?? "none",
  };
}

export function selectedText(field: EditableField | null): string {
  const range = fieldSelection(field);
  if (field && isTextControl(field) && range) return field.value.slice(range.start, range.end);
  return window.getSelection()?.toString() ?? "";
}
