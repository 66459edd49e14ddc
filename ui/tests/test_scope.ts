// What one test starts ends with it, also when the test runs out of time: its fake timers are
// dropped at once, so that work waiting on them never goes on, and a test body that is still
// waiting in one of the helpers below when its test has ended stays waiting for good, so that
// it cannot reach into the next test.
import { vi } from "vitest";

// For a test that mounts many components or walks a long table: its own time limit, beside
// the suite's (vite.config.ts).
export const LONG_TEST_MS = 180_000;

let current: AbortSignal | null = null;

// At the time limit the signal is aborted before the test's hooks run, while its fake clock is
// still installed.
export function beginTest(signal: AbortSignal): void {
  current = signal;
  signal.addEventListener("abort", () => vi.clearAllTimers(), { once: true });
}

export function endTest(): void {
  current = null;
  vi.clearAllTimers();
  vi.useRealTimers();
}

const never = new Promise<never>(() => {});

// Resolves like `step` while the test that asked for it runs; never once that test has ended.
async function withinTest<T>(step: () => Promise<T>): Promise<T> {
  const signal = current;
  const value = await step();
  if (signal?.aborted) return never;
  return value;
}

// Lets queued promise continuations and event deliveries run.
export function settle(): Promise<void> {
  return withinTest(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

// Moves the fake clock on, running the timers due and what they start.
export function advance(ms: number): Promise<void> {
  return withinTest(() => vi.advanceTimersByTimeAsync(ms).then(() => undefined));
}

// Waits for the next task of the event loop (real timers).
export function nextTask(): Promise<void> {
  return withinTest(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
}
