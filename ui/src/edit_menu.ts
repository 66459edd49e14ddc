// The page's own edit context menu, shown through the shell's native menu.
import {
  fieldSelection,
  findEditableField,
  isPasswordField,
  isTextControl,
  isWritable,
  selectedText,
  type EditableField,
  type SavedSelection,
} from "./edit_field";
import { translate } from "./i18n";
import { readClipboardText, writeClipboardText } from "./shell/clipboard";
import { popupMenu, type MenuItem } from "./shell/menu";

export type EditAction = "cut" | "copy" | "paste" | "selectAll";

export interface EditEntry {
  id: EditAction;
  accelerator: string;
  enabled: boolean;
}

// What the menu acts on, remembered before the native menu takes focus and selection away.
export interface EditContext {
  field: EditableField | null;
  text: string;
  selection: SavedSelection | null;
  range: Range | null;
}

export function captureEditContext(target: EventTarget | null): EditContext {
  const field = findEditableField(target);
  const documentSelection = window.getSelection();
  return {
    field,
    text: selectedText(field),
    selection: fieldSelection(field),
    range: documentSelection && documentSelection.rangeCount > 0 ? documentSelection.getRangeAt(0).cloneRange() : null,
  };
}

export function editEntries({ field, text }: EditContext): EditEntry[] {
  const writable = field !== null && isWritable(field);
  const copyable = text !== "" && !(field !== null && isPasswordField(field));
  return [
    { id: "cut", accelerator: "CmdOrCtrl+X", enabled: writable && copyable },
    { id: "copy", accelerator: "CmdOrCtrl+C", enabled: copyable },
    { id: "paste", accelerator: "CmdOrCtrl+V", enabled: writable },
    { id: "selectAll", accelerator: "CmdOrCtrl+A", enabled: field !== null },
  ];
}

function menuItems(entries: EditEntry[]): MenuItem[] {
  const items: MenuItem[] = entries.map(({ id, accelerator, enabled }) => ({
    id,
    text: translate(id),
    enabled,
    accelerator,
  }));
  items.splice(3, 0, { separator: true });
  return items;
}

function restoreFocus({ field, selection, range }: EditContext): void {
  if (!field) return;
  field.focus();
  if (selection && isTextControl(field)) {
    field.setSelectionRange(selection.start, selection.end, selection.direction);
  } else if (range) {
    const documentSelection = window.getSelection();
    documentSelection?.removeAllRanges();
    documentSelection?.addRange(range);
  }
}

export async function runEditAction(action: EditAction, context: EditContext): Promise<void> {
  switch (action) {
    case "cut":
      restoreFocus(context);
      await writeClipboardText(context.text);
      document.execCommand("delete");
      return;
    case "copy":
      await writeClipboardText(context.text);
      return;
    case "paste": {
      const text = await readClipboardText().catch(() => "");
      restoreFocus(context);
      if (text !== "") document.execCommand("insertText", false, text);
      return;
    }
    case "selectAll": {
      const field = context.field;
      if (!field) return;
      field.focus();
      if (isTextControl(field)) field.select();
      else document.execCommand("selectAll");
      return;
    }
  }
}

export async function showEditMenu(event: MouseEvent): Promise<void> {
  if (event.defaultPrevented) return;
  event.preventDefault();
  try {
    const context = captureEditContext(event.target);
    if (!context.field && context.text === "") return;
    const entries = editEntries(context);
    const chosen = await popupMenu(menuItems(entries));
    const entry = entries.find((e) => e.id === chosen && e.enabled);
    if (!entry) return;
    await runEditAction(entry.id, context).catch((err) => console.error("Menu action failed", err));
  } catch (err) {
    console.warn("Failed to show the edit menu", err);
  }
}
