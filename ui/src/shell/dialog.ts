import type { LocalFiles } from "./local_files";
import { invoke } from "./transport";

export type MessageKind = "info" | "warning" | "error";

// A native Yes/No question; true for Yes.
export function askYesNo(message: string, title: string, kind: MessageKind = "info"): Promise<boolean> {
  return invoke("shell:dialog.message", { title, message, kind, buttons: "yes_no" });
}

// A native message box with an OK button.
export function showMessage(message: string, kind: MessageKind = "info"): Promise<boolean> {
  return invoke("shell:dialog.message", { message, kind, buttons: "ok" });
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

// The chosen files, or null when the dialog was cancelled.
export function openFiles(filters: FileFilter[]): Promise<LocalFiles | null> {
  return invoke("shell:dialog.open", { directory: false, multiple: true, filters });
}

// The chosen folder, or null when the dialog was cancelled; without a start folder the dialog
// opens where the shell chooses. A folder whose path is not UTF-8 is refused with an error.
export function openFolder(defaultPath?: string): Promise<string | null> {
  return invoke("shell:dialog.open", { directory: true, multiple: false, defaultPath });
}

// A native OK/Cancel question; true for OK.
export function askOkCancel(message: string, title: string, kind: MessageKind = "info"): Promise<boolean> {
  return invoke("shell:dialog.message", { title, message, kind, buttons: "ok_cancel" });
}

// A native error box with a title and an OK button.
export function showErrorBox(message: string, title: string): Promise<boolean> {
  return invoke("shell:dialog.message", { title, message, kind: "error", buttons: "ok" });
}
