import { invoke, shellTransport } from "./transport";

export function appVersion(): Promise<string> {
  return invoke("shell:app.version");
}

// Fixed when the page was created; empty outside the shell.
export function osType(): string {
  return shellTransport()?.osType ?? "";
}
