// Copies the page's console output into the application log through `write_frontend_logs`.
import { assetSecret } from "./shell/asset";
import { writeFrontendLogs, type FrontendLogRecord } from "./shell/commands";
import { insideShell } from "./shell/transport";

export const FLUSH_DELAY_MS = 3000;
export const BATCH_SIZE = 50;
export const BUFFER_CAPACITY = 500;
export const MESSAGE_LIMIT = 4000;
export const TRUNCATION_MARK = " …[truncated]";
// What the media server's secret is written as, here as in the program's log.
const REDACTED = "<redacted>";

const LEVEL_RANKS: Record<string, number> = { debug: 10, info: 20, warn: 30, error: 40 };
const THRESHOLD = LEVEL_RANKS.info;

const WRAPPED_METHODS = {
  log: "info",
  info: "info",
  warn: "warn",
  error: "error",
  debug: "debug",
} as const;

type ConsoleMethod = keyof typeof WRAPPED_METHODS;
type ConsoleFn = (...args: unknown[]) => void;

let buffer: FrontendLogRecord[] = [];
let dropped = 0;
let flushTimer: ReturnType<typeof setTimeout> | null = null;
let sending = false;
let disabled = false;
let installed = false;
const saved: Partial<Record<ConsoleMethod, ConsoleFn>> = {};

function errorText(error: Error): string {
  const header = `${error.name}: ${error.message}`;
  if (!error.stack) return header;
  // WebKit's stack holds only the frames; V8's begins with the name and message.
  const v8Header = error.message ? header : error.name;
  return error.stack.startsWith(v8Header) ? error.stack : `${header}\n${error.stack}`;
}

// Every object or array met a second time is written "[circular]", big integers as digits.
function objectText(value: object): string {
  try {
    const seen = new WeakSet<object>();
    const text = JSON.stringify(value, (_key, item: unknown) => {
      if (typeof item === "bigint") return item.toString();
      if (typeof item === "object" && item !== null) {
        if (seen.has(item)) return "[circular]";
        seen.add(item);
      }
      return item;
    });
    if (text !== undefined) return text;
  } catch {
    // falls back to the object's own text conversion
  }
  try {
    return String(value);
  } catch {
    return "[unserializable]";
  }
}

export function argumentText(arg: unknown): string {
  if (arg instanceof Error) return errorText(arg);
  if (typeof arg === "string") return arg;
  if (arg === undefined) return "undefined";
  if (typeof arg === "function") return `[function ${arg.name || "anonymous"}]`;
  if (typeof arg === "bigint") return arg.toString();
  if (arg === null) return "null";
  if (typeof arg === "object") return objectText(arg);
  return String(arg);
}

export function limitMessage(message: string): string {
  if (message.length <= MESSAGE_LIMIT) return message;
  let kept = message.slice(0, MESSAGE_LIMIT);
  const last = kept.charCodeAt(MESSAGE_LIMIT - 1);
  if (last >= 0xd800 && last <= 0xdbff) kept = kept.slice(0, MESSAGE_LIMIT - 1);
  return kept + TRUNCATION_MARK;
}

// Before the cut: a cut inside the secret would leave a part that the program cannot recognise.
function redacted(message: string): string {
  const secret = assetSecret();
  return secret ? message.replaceAll(secret, REDACTED) : message;
}

function messageText(args: unknown[]): string {
  try {
    return args.map(argumentText).join(" ");
  } catch {
    return "[log serialization failed]";
  }
}

function record(level: string, args: unknown[]): void {
  if (disabled || (LEVEL_RANKS[level] ?? THRESHOLD) < THRESHOLD) return;
  const message = limitMessage(redacted(messageText(args)));
  if (buffer.length >= BUFFER_CAPACITY) {
    buffer.shift();
    dropped += 1;
  }
  buffer.push({ level, message });
  if (buffer.length >= BATCH_SIZE) {
    void flushLogRecords();
  } else if (flushTimer === null) {
    flushTimer = setTimeout(() => void flushLogRecords(), FLUSH_DELAY_MS);
  }
}

export async function flushLogRecords(): Promise<void> {
  if (flushTimer !== null) {
    clearTimeout(flushTimer);
    flushTimer = null;
  }
  if (sending || disabled || buffer.length === 0) return;
  const batch = buffer;
  buffer = [];
  if (dropped > 0) {
    batch.unshift({
      level: "warn",
      message: `[logger] dropped ${dropped} log records due to buffer overflow`,
    });
    dropped = 0;
  }
  sending = true;
  try {
    await writeFrontendLogs(batch);
  } catch (err) {
    disabled = true;
    saved.warn?.("[logger] log forwarding disabled:", err);
  } finally {
    sending = false;
  }
}

export function installLogForwarding(): void {
  if (installed || !insideShell()) return;
  installed = true;
  for (const [method, level] of Object.entries(WRAPPED_METHODS) as [ConsoleMethod, string][]) {
    const original: ConsoleFn = console[method].bind(console);
    saved[method] = original;
    console[method] = (...args: unknown[]) => {
      original(...args);
      record(level, args);
    };
  }
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") void flushLogRecords();
  });
  window.addEventListener("beforeunload", () => void flushLogRecords());
}
