// The one place where the page turns a local path into an address it can load: the shell's
// loopback media server, the full path percent-encoded as one component.
import { shellTransport } from "./transport";

export function assetUrl(path: string): string {
  return (shellTransport()?.assetBase ?? "") + encodeURIComponent(path);
}
