import { describe, expect, it } from "vitest";
import { RunGate } from "../src/run_gate";
import { deferred } from "./fake_files";
import { settle } from "./fake_shell";

describe("RunGate", () => {
  it("lets only the holder's end clear the flag and gives a new run its turn after the old run and the stop", async () => {
    const changes: boolean[] = [];
    const gate = new RunGate((running) => changes.push(running));
    const old = gate.begin()!;
    expect(gate.begin()).toBeNull();

    const stopAnswer = deferred<null>();
    const stopped = gate.stop(() => stopAnswer.promise);
    expect(old.active).toBe(false);
    expect(gate.running).toBe(false);

    const next = gate.begin()!;
    let turn = false;
    void next.turn.then(() => (turn = true));
    expect(gate.begin()).toBeNull();

    gate.end(old);
    await settle();
    expect(turn).toBe(false);
    expect(gate.running).toBe(true);

    stopAnswer.resolve(null);
    await stopped;
    await settle();
    expect(turn).toBe(true);

    gate.end(next);
    expect(changes).toEqual([true, false, true, false]);
    expect(gate.running).toBe(false);
  });

  it("makes the stop call also when nothing runs, without a change of the flag", async () => {
    const changes: boolean[] = [];
    const gate = new RunGate((running) => changes.push(running));
    let calls = 0;
    await gate.stop(async () => calls++);
    const run = gate.begin()!;
    await run.turn;
    gate.end(run);
    gate.end(run);
    expect(calls).toBe(1);
    expect(changes).toEqual([true, false]);
  });
});
