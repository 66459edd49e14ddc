import { invoke } from "./transport";

export type MenuItem =
  | { id: string; text: string; enabled: boolean; accelerator?: string }
  | { separator: true };

// Pops a native menu up at the pointer; answers the chosen id, or null when none was chosen.
export function popupMenu(items: MenuItem[]): Promise<string | null> {
  return invoke("shell:menu.popup", { items });
}
