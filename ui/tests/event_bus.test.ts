import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { emit, listen } from "../src/shell/event";
import { installFakeShell, settle, type FakeShell } from "./fake_shell";
import { nextTask } from "./test_scope";

describe("event bus", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });

  it("delivers every event to every listener, the sender included, in emit order", async () => {
    const heard: string[] = [];
    await listen<number>("A", ({ payload }) => void heard.push(`first A${payload}`));
    await listen<number>("A", ({ payload }) => void heard.push(`second A${payload}`));
    await listen<number>("B", ({ payload }) => void heard.push(`B${payload}`));
    void emit("A", 1);
    void emit("B", 2);
    void emit("A", 3);
    shell.deliver("B", 4);
    await settle();
    expect(heard).toEqual(["first A1", "second A1", "B2", "first A3", "second A3", "B4"]);
  });

  it("runs hearers after the sender has gone on", async () => {
    let state = "before";
    const seen: string[] = [];
    await listen("X", () => void seen.push(state));
    const sent = emit("X");
    state = "after";
    await sent;
    await settle();
    expect(seen).toEqual(["after"]);
  });

  it("hands each hearer its own JSON copy of the payload", async () => {
    const sent = { nested: { n: 1 }, gone: undefined, run: () => 1, actions: [{ label: "Open", run: () => 2 }] };
    const received: unknown[] = [];
    await listen<{ nested: { n: number } }>("P", ({ payload }) => {
      received.push(structuredClone(payload));
      payload.nested.n = 99;
    });
    await listen("P", ({ event, payload }) => void received.push({ event, payload }));
    await emit("P", sent);
    await settle();
    const copy = { nested: { n: 1 }, actions: [{ label: "Open" }] };
    expect(received).toEqual([copy, { event: "P", payload: copy }]);
    expect(sent.nested.n).toBe(1);
  });

  it("replays nothing to a listener registered after the event", async () => {
    const heard: unknown[] = [];
    await emit("LATE", 1);
    await listen("LATE", ({ payload }) => void heard.push(payload));
    await settle();
    await emit("LATE", 2);
    await settle();
    expect(heard).toEqual([2]);
  });

  it("stops delivering once unlistened", async () => {
    const heard: unknown[] = [];
    const unlisten = await listen("U", ({ payload }) => void heard.push(payload));
    await emit("U", 1);
    await settle();
    unlisten();
    await emit("U", 2);
    await settle();
    expect(heard).toEqual([1]);
  });

  describe("with a failing hearer", () => {
    const rejections: unknown[] = [];
    let saved: NodeJS.UnhandledRejectionListener[] = [];
    const capture = (reason: unknown) => void rejections.push(reason);
    beforeEach(() => {
      saved = process.listeners("unhandledRejection");
      process.removeAllListeners("unhandledRejection");
      process.on("unhandledRejection", capture);
    });
    afterEach(() => {
      process.off("unhandledRejection", capture);
      for (const listener of saved) process.on("unhandledRejection", listener);
    });

    it("keeps the other hearers and later events going and leaves the failure unhandled", async () => {
      const heard: unknown[] = [];
      await listen("F", () => {
        throw new Error("hearer failed");
      });
      await listen("F", ({ payload }) => void heard.push(payload));
      await emit("F", 1);
      await emit("F", 2);
      await settle();
      await nextTask();
      expect(heard).toEqual([1, 2]);
      expect(rejections.map((r) => (r as Error).message)).toEqual(["hearer failed", "hearer failed"]);
    });
  });

  it("rejects emit and listen outside the shell", async () => {
    delete window.__ZC_SHELL__;
    await expect(emit("A")).rejects.toBe("The desktop shell is not available");
    await expect(listen("A", () => {})).rejects.toBe("The desktop shell is not available");
  });
});
