import { invoke } from "./transport";

// Opens a web address in the system browser.
export function openUrl(url: string): Promise<null> {
  return invoke("shell:opener.open_url", { url });
}
