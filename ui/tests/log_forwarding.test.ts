import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FrontendLogRecord } from "../src/shell/commands";
import { installFakeShell, settle, type FakeShell } from "./fake_shell";
import { advance } from "./test_scope";

type Forwarding = typeof import("../src/log_forwarding");

const METHODS = ["log", "info", "warn", "error", "debug"] as const;
const MARK = " …[truncated]";

describe("log forwarding", () => {
  let shell: FakeShell;
  let forwarding: Forwarding;
  let originals: Record<string, (...args: unknown[]) => void>;
  let shown: Record<string, unknown[][]>;

  const batches = () => shell.argsOf("write_frontend_logs").map((a) => a.records as FrontendLogRecord[]);
  const sent = () => batches().flat();

  beforeEach(async () => {
    vi.useFakeTimers();
    originals = Object.fromEntries(METHODS.map((m) => [m, console[m]]));
    shown = Object.fromEntries(METHODS.map((m) => [m, []]));
    for (const m of METHODS) console[m] = (...args: unknown[]) => void shown[m].push(args);
    shell = installFakeShell();
    vi.resetModules();
    forwarding = await import("../src/log_forwarding");
    forwarding.installLogForwarding();
  });

  afterEach(async () => {
    shell.on("write_frontend_logs", () => null);
    await forwarding.flushLogRecords();
    for (const m of METHODS) console[m] = originals[m];
    vi.useRealTimers();
  });

  it("turns each console call into one message", async () => {
    const shared = { x: 1 };
    const self: Record<string, unknown> = { name: "self" };
    self.me = self;
    const throwingJson = { toJSON: () => { throw new Error("no"); } };
    const unprintable = { toJSON: () => { throw new Error("no"); }, toString: () => { throw new Error("no"); } };
    const brokenError = new Error("x");
    Object.defineProperty(brokenError, "stack", { get: () => { throw new Error("no stack"); } });
    const stackless = new TypeError("bad type");
    Object.defineProperty(stackless, "stack", { value: undefined });
    const cases: [string, unknown[], string][] = [
      ["texts and scalars joined by blanks", ["a", 1, true, null, undefined, Symbol("s")], "a 1 true null undefined Symbol(s)"],
      ["functions by name", [function named() {}, () => {}], "[function named] [function anonymous]"],
      ["big integers as digits", [12n, { n: 5n }], '12 {"n":"5"}'],
      ["a repeated sub-object", [{ a: shared, b: shared }], '{"a":{"x":1},"b":"[circular]"}'],
      ["a reference to itself", [self], '{"name":"self","me":"[circular]"}'],
      ["arrays", [[1, "two", [3]]], '[1,"two",[3]]'],
      ["JSON failure falls back to the text conversion", [throwingJson], "[object Object]"],
      ["both failing", [unprintable], "[unserializable]"],
      ["an error without a stack", [stackless], "TypeError: bad type"],
      ["a conversion that fails as a whole", [brokenError], "[log serialization failed]"],
    ];
    for (const [, args] of cases) console.log(...args);
    await forwarding.flushLogRecords();
    expect(sent().map((r) => r.message)).toEqual(cases.map(([, , expected]) => expected));
  });

  it("writes an error's stack, beginning with its name and message", async () => {
    console.error(new RangeError("out of range"));
    await forwarding.flushLogRecords();
    const [record] = sent();
    expect(record.level).toBe("error");
    expect(record.message.startsWith("RangeError: out of range\n")).toBe(true);
    expect(record.message).toContain("log_forwarding.test.ts");
  });

  it("cuts long messages without splitting a surrogate pair", async () => {
    const cases: [string, string, string][] = [
      ["exactly the limit", "a".repeat(4000), "a".repeat(4000)],
      ["one unit over", "a".repeat(4001), "a".repeat(4000) + MARK],
      ["a pair opening at the limit", "a".repeat(3999) + "😀b", "a".repeat(3999) + MARK],
      ["a pair closing at the limit", "a".repeat(3998) + "😀b", "a".repeat(3998) + "😀" + MARK],
    ];
    for (const [, message] of cases) console.log(message);
    await forwarding.flushLogRecords();
    expect(sent().map((r) => r.message)).toEqual(cases.map(([, , expected]) => expected));
  });

  it("sends no part of the media server's secret, wherever a cut falls", async () => {
    const secret = "6f1e0c9ab2d84e57a3c1f0b9d2e47a15";
    const base = `http://127.0.0.1:9/${secret}/`;
    shell.transport.assetBase = base;
    console.log(`shown ${base}%2Fa.mp4 and ${base}%2Fb.mp4`);
    // Cut after 1, 16 and 31 of its characters.
    for (const inside of [1, 16, 31]) console.log("a".repeat(4000 - base.indexOf(secret) - inside) + base + "%2Fa.mp4");
    await forwarding.flushLogRecords();
    const messages = sent().map((r) => r.message);
    expect(messages[0]).toBe("shown http://127.0.0.1:9/<redacted>/%2Fa.mp4 and http://127.0.0.1:9/<redacted>/%2Fb.mp4");
    for (let at = 0; at + 16 <= secret.length; at++) {
      expect(messages.filter((m) => m.includes(secret.slice(at, at + 16)))).toEqual([]);
    }
  });

  it("shows every call on the console and forwards info and above with its level", async () => {
    console.log("l");
    console.info("i");
    console.warn("w");
    console.error("e");
    console.debug("d");
    await forwarding.flushLogRecords();
    expect(sent()).toEqual([
      { level: "info", message: "l" },
      { level: "info", message: "i" },
      { level: "warn", message: "w" },
      { level: "error", message: "e" },
    ]);
    expect(METHODS.map((m) => shown[m])).toEqual([[["l"]], [["i"]], [["w"]], [["e"]], [["d"]]]);
  });

  it("sends when 50 records wait, or 3 s after the first", async () => {
    for (let i = 0; i < 49; i++) console.log(`r${i}`);
    await settle();
    expect(batches()).toHaveLength(0);
    console.log("r49");
    await settle();
    expect(batches().map((b) => b.length)).toEqual([50]);

    console.log("single");
    await advance(2999);
    expect(batches()).toHaveLength(1);
    await advance(1);
    expect(batches().map((b) => b.map((r) => r.message))[1]).toEqual(["single"]);
  });

  it("sends what waits when the page is hidden or unloads", async () => {
    const visibility = vi.spyOn(document, "visibilityState", "get");
    console.log("before hide");
    visibility.mockReturnValue("visible");
    document.dispatchEvent(new Event("visibilitychange"));
    await settle();
    expect(batches()).toHaveLength(0);
    visibility.mockReturnValue("hidden");
    document.dispatchEvent(new Event("visibilitychange"));
    await settle();
    console.log("before unload");
    window.dispatchEvent(new Event("beforeunload"));
    await settle();
    expect(batches().map((b) => b.map((r) => r.message))).toEqual([["before hide"], ["before unload"]]);
  });

  it("drops the oldest record past 500 while a send waits, and reports the count first", async () => {
    let answer: (value: null) => void = () => {};
    shell.on("write_frontend_logs", () => new Promise((resolve) => (answer = resolve)));
    for (let i = 0; i < 50; i++) console.log(`first${i}`);
    await settle();
    for (let i = 0; i < 501; i++) console.log(`m${i}`);
    await settle();
    expect(batches()).toHaveLength(1);
    answer(null);
    await settle();
    shell.on("write_frontend_logs", () => null);
    await forwarding.flushLogRecords();
    const second = batches()[1];
    expect(second).toHaveLength(501);
    expect(second[0]).toEqual({ level: "warn", message: "[logger] dropped 1 log records due to buffer overflow" });
    expect(second[1].message).toBe("m1");
    expect(second[500].message).toBe("m500");
  });

  it("switches itself off after the first failed send", async () => {
    shell.on("write_frontend_logs", () => Promise.reject("writer gone"));
    console.log("lost");
    await forwarding.flushLogRecords();
    expect(shown.warn).toEqual([["[logger] log forwarding disabled:", "writer gone"]]);
    console.log("after");
    await advance(5000);
    await forwarding.flushLogRecords();
    expect(batches()).toHaveLength(1);
    expect(shown.log).toEqual([["lost"], ["after"]]);
  });

  it("installs once, and not at all outside the shell", async () => {
    const wrapped = console.log;
    forwarding.installLogForwarding();
    expect(console.log).toBe(wrapped);

    delete window.__ZC_SHELL__;
    vi.resetModules();
    const outside: Forwarding = await import("../src/log_forwarding");
    const plain = (console.log = () => {});
    outside.installLogForwarding();
    expect(console.log).toBe(plain);
    shell = installFakeShell();
  });
});
