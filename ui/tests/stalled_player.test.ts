import { describe, expect, it, vi } from "vitest";
import { FIRST_STALL_MS, STALL_CHECK_MS, stuckWithData, watchForStalls, type WatchedPlayer } from "../src/stalled_player";
import { advance } from "./test_scope";

function ranges(...spans: [number, number][]): TimeRanges {
  return { length: spans.length, start: (i: number) => spans[i][0], end: (i: number) => spans[i][1] };
}

type Player = { -readonly [K in keyof WatchedPlayer]: WatchedPlayer[K] };

// As WebKitGTK's player shows it when it paused itself for buffering near the start.
function stuckPlayer(): Player {
  return {
    paused: false,
    ended: false,
    error: null,
    readyState: 2,
    currentTime: 0.04,
    duration: 3,
    buffered: ranges([0, 3]),
    currentSrc: "http://127.0.0.1:9/token/a.mp4?_t=1",
  };
}

describe("stuckWithData", () => {
  it("holds only for a player that wants to play and has the data ahead, whatever its readyState", () => {
    const cases: [string, Partial<WatchedPlayer>, boolean][] = [
      ["stuck near the start", {}, true],
      ["stuck with the rest of the clip shorter than the data looked for", { currentTime: 2.8 }, true],
      ["stuck with only the next half second", { buffered: ranges([0, 0.6]) }, true],
      ["paused by the user", { paused: true }, false],
      ["ended", { ended: true }, false],
      ["failed", { error: { code: 2 } as MediaError }, false],
      ["with future data", { readyState: 3 }, true],
      ["with enough data", { readyState: 4 }, true],
      ["with metadata only", { readyState: 1 }, true],
      ["waiting for data", { buffered: ranges([0, 0.2]) }, false],
      ["nothing buffered", { buffered: ranges() }, false],
      ["data only after the position", { currentTime: 1, buffered: ranges([0, 0.5], [1.5, 3]) }, false],
      ["data in a later range that holds the position", { currentTime: 1.6, buffered: ranges([0, 0.5], [1.5, 3]) }, true],
      ["no duration yet", { duration: NaN }, false],
    ];
    for (const [what, change, stuck] of cases) {
      expect(stuckWithData({ ...stuckPlayer(), ...change }), what).toBe(stuck);
    }
  });
});

describe("watchForStalls", () => {
  it.each([2, 4])("restarts a player stuck at readyState %i after the limit, then waits twice as long each time", async (readyState) => {
    vi.useFakeTimers();
    const player = { ...stuckPlayer(), readyState };
    const restart = vi.fn();
    const stop = watchForStalls(player, restart);
    await advance(FIRST_STALL_MS - STALL_CHECK_MS);
    expect(restart).not.toHaveBeenCalled();
    await advance(2 * STALL_CHECK_MS);
    expect(restart).toHaveBeenCalledTimes(1);
    await advance(2 * FIRST_STALL_MS - STALL_CHECK_MS);
    expect(restart).toHaveBeenCalledTimes(1);
    await advance(2 * STALL_CHECK_MS);
    expect(restart).toHaveBeenCalledTimes(2);
    // A new source starts again from the first limit.
    player.currentSrc = "http://127.0.0.1:9/token/b.mp4?_t=2";
    await advance(FIRST_STALL_MS + 2 * STALL_CHECK_MS);
    expect(restart).toHaveBeenCalledTimes(3);
    stop();
    await advance(10 * FIRST_STALL_MS);
    expect(restart).toHaveBeenCalledTimes(3);
  });

  it("leaves alone a player that moves, or that is stuck only now and then", async () => {
    vi.useFakeTimers();
    const player = stuckPlayer();
    const restart = vi.fn();
    watchForStalls(player, restart);
    // Slow but moving, in the state a stuck one shows.
    for (let i = 0; i < 20; i++) {
      player.currentTime += 0.01;
      await advance(STALL_CHECK_MS);
    }
    // Stuck for most of the limit, then moving on a little, many times, holding all its data.
    for (let i = 0; i < 5; i++) {
      player.readyState = i % 2 === 0 ? 2 : 4;
      await advance(FIRST_STALL_MS - STALL_CHECK_MS);
      player.currentTime += 0.01;
      await advance(STALL_CHECK_MS);
    }
    expect(restart).not.toHaveBeenCalled();
  });
});
