import { invoke } from "./transport";

export function readClipboardText(): Promise<string> {
  return invoke("shell:clipboard.read_text");
}

export function writeClipboardText(text: string): Promise<null> {
  return invoke("shell:clipboard.write_text", { text });
}
