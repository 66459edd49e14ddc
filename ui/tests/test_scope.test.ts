import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../src/shell/transport";
import { installFakeShell } from "./fake_shell";
import { advance, nextTask } from "./test_scope";

// What the timed-out test below did: the rounds of its endless ticker, and what its body did
// after its time limit.
let ticks = 0;
const late: string[] = [];

describe("test scope", () => {
  // As the suites with fake timers do.
  afterEach(() => void vi.useRealTimers());

  it.fails("ends a test at its time limit", { timeout: 200 }, async () => {
    const shell = installFakeShell();
    shell.on("tick", () => null);
    vi.useFakeTimers();
    // Work of the page that calls the shell at every timer, for good.
    void (async () => {
      for (;;) {
        await new Promise((resolve) => setTimeout(resolve, 10));
        await invoke("tick");
        ticks++;
      }
    })();
    await advance(1e9);
    late.push("the test body went on");
    await invoke("late");
  });

  it("leaves nothing of a timed-out test running", async () => {
    // The test above failed at its limit with its ticker running, not before the ticker started.
    expect(ticks).toBeGreaterThan(0);
    const ticked = ticks;
    const shell = installFakeShell();
    for (let i = 0; i < 50; i++) await nextTask();
    expect(ticks).toBe(ticked);
    expect(late).toEqual([]);
    expect(shell.commands()).toEqual([]);
  });
});
