// A stand-in for the desktop shell's transport: records every call, answers from handlers the
// test sets, and delivers events the way the shell does (asynchronously, in order, as JSON).
import type { ZcShellTransport } from "../src/shell/transport";

export { settle } from "./test_scope";

export interface InvokeCall {
  cmd: string;
  args: Record<string, unknown>;
}

type CommandHandler = (args: Record<string, unknown>) => unknown;

const jsonCopy = <T>(value: T): T => JSON.parse(JSON.stringify(value ?? null));

export class FakeShell {
  readonly calls: InvokeCall[] = [];
  readonly transport: ZcShellTransport;
  private readonly handlers = new Map<string, CommandHandler>();

  constructor(osType = "linux") {
    this.transport = {
      osType,
      assetBase: "http://127.0.0.1:9/token/",
      invoke: (cmd, args = {}) => this.invoke(cmd, args as Record<string, unknown>),
    };
    this.on("shell:event.emit", (args) => {
      if (!("payload" in args)) return Promise.reject("missing field `payload`");
      this.deliver(args.event as string, args.payload);
      return null;
    });
    for (const op of ["show", "minimize", "toggle_maximize", "start_dragging", "set_background_color", "set_theme"]) {
      this.on(`shell:window.${op}`, () => null);
    }
    this.on("shell:window.is_maximized", () => false);
    this.on("shell:app.version", () => "1.7.2");
    this.on("write_frontend_logs", () => null);
    // An empty work folder.
    this.on("shell:path.app_data_dir", () => "/data/zc");
    this.on("shell:fs.read_dir", () => []);
  }

  on(cmd: string, handler: CommandHandler): void {
    this.handlers.set(cmd, handler);
  }

  // An event from the back end or the window, delivered like every other event.
  deliver(event: string, payload?: unknown): void {
    const copy = jsonCopy(payload);
    queueMicrotask(() => this.transport.deliver?.(event, copy));
  }

  argsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  commands(): string[] {
    return this.calls.map((call) => call.cmd);
  }

  private invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const copy = jsonCopy(args);
    this.calls.push({ cmd, args: copy });
    const handler = this.handlers.get(cmd);
    if (!handler) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(handler(copy));
    } catch (err) {
      return Promise.reject(err);
    }
  }
}

export function installFakeShell(osType?: string): FakeShell {
  const shell = new FakeShell(osType);
  window.__ZC_SHELL__ = shell.transport;
  return shell;
}
