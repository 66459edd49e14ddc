// The page side of the shell's event bus: every event goes through the shell, which hands it
// back to `deliver`; each listener then runs as its own task with its own JSON copy.
import { invoke, shellTransport, type ZcShellTransport } from "./transport";

export interface EventRecord<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (record: EventRecord<T>) => unknown;
export type Unlisten = () => void;

interface Listener {
  handler: EventHandler;
}

// One table per transport: the listeners belong to the bridge they were registered on.
const tables = new WeakMap<ZcShellTransport, Map<string, Set<Listener>>>();

function listenerTable(transport: ZcShellTransport): Map<string, Set<Listener>> {
  let table = tables.get(transport);
  if (!table) {
    const created = new Map<string, Set<Listener>>();
    transport.deliver = (event, payload) => deliver(created, event, payload);
    tables.set(transport, created);
    table = created;
  }
  return table;
}

function deliver(table: Map<string, Set<Listener>>, event: string, payload: unknown): void {
  const listeners = table.get(event);
  if (!listeners) return;
  const text = JSON.stringify(payload ?? null);
  for (const listener of [...listeners]) {
    const record: EventRecord = { event, payload: JSON.parse(text) };
    // A failing hearer rejects its own task only; the page logs unhandled rejections.
    void Promise.resolve().then(() => listener.handler(record));
  }
}

// An event without a payload carries null.
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke<null>("shell:event.emit", { event, payload: payload ?? null }).then(() => undefined);
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  const transport = shellTransport();
  if (!transport) return Promise.reject("The desktop shell is not available");
  const table = listenerTable(transport);
  let listeners = table.get(event);
  if (!listeners) {
    listeners = new Set();
    table.set(event, listeners);
  }
  const listener: Listener = { handler: handler as EventHandler };
  listeners.add(listener);
  const registered = listeners;
  return Promise.resolve(() => {
    registered.delete(listener);
  });
}
