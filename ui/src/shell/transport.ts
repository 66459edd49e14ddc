// The object the desktop shell injects into our page before any page script runs.

export interface ZcShellTransport {
  osType: string;
  assetBase: string;
  invoke(cmd: string, args?: object): Promise<unknown>;
  deliver?: (event: string, payload: unknown) => void;
}

declare global {
  interface Window {
    __ZC_SHELL__?: ZcShellTransport;
  }
}

export function shellTransport(): ZcShellTransport | undefined {
  return window.__ZC_SHELL__;
}

export function insideShell(): boolean {
  return shellTransport() !== undefined;
}

// Rejects with the error text, as the shell does.
export function invoke<T = unknown>(cmd: string, args: object = {}): Promise<T> {
  const transport = shellTransport();
  if (!transport) return Promise.reject("The desktop shell is not available");
  return transport.invoke(cmd, args) as Promise<T>;
}
