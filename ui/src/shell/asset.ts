// The one place where the page turns a local path into an address it can load: the shell's
// loopback media server, the full path percent-encoded as one component.
import { shellTransport } from "./transport";

export function assetUrl(path: string): string {
  return (shellTransport()?.assetBase ?? "") + encodeURIComponent(path);
}

// The media server's secret: the first path segment of the asset base, or none outside the shell.
export function assetSecret(): string | undefined {
  const base = shellTransport()?.assetBase;
  if (!base || !URL.canParse(base)) return undefined;
  return new URL(base).pathname.split("/").find((segment) => segment !== "") || undefined;
}
