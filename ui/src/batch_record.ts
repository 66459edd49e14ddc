// The running batch's record in the page's session, which outlives the page's web process: a
// page loaded again finds the batch there and carries it on.
import type { BatchRecord } from "./batch_runner";
import { readSession, removeSession, writeSession } from "./storage";

const KEY = "runningBatch";

// A record that cannot be kept leaves the batch running, only not past a reload.
export function keepBatch(record: BatchRecord): void {
  try {
    writeSession(KEY, JSON.stringify(record));
  } catch (err) {
    console.warn("Cannot keep the running batch:", err);
  }
}

export function keptBatch(): BatchRecord | null {
  const text = readSession(KEY);
  if (text === null) return null;
  try {
    return JSON.parse(text) as BatchRecord;
  } catch {
    return null;
  }
}

export function dropBatch(): void {
  try {
    removeSession(KEY);
  } catch (err) {
    console.warn("Cannot drop the kept batch:", err);
  }
}
