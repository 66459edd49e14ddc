import { invoke } from "./transport";

export type MessageKind = "info" | "warning" | "error";

// A native Yes/No question; true for Yes.
export function askYesNo(message: string, title: string, kind: MessageKind = "info"): Promise<boolean> {
  return invoke("shell:dialog.message", { title, message, kind, buttons: "yes_no" });
}
