import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import PreviewPane from "../src/components/PreviewPane.vue";
import { i18n, LANGUAGES, setLocale } from "../src/i18n";
import type { SourceVideo } from "../src/source_video";
import { FIRST_STALL_MS, STALL_CHECK_MS } from "../src/stalled_player";
import { installFakeShell, settle, type FakeShell } from "./fake_shell";
import { messages } from "./locale_tables";
import { mountPage } from "./mount_page";
import { sourceVideo } from "./pane_harness";
import { advance } from "./test_scope";

describe("PreviewPane", () => {
  let shell: FakeShell;
  let wrapper: ReturnType<typeof mountPage>;
  let emitted: [string, unknown][];
  let play: ReturnType<typeof vi.fn>;

  beforeEach(async () => {
    vi.spyOn(console, "info").mockImplementation(() => {});
    play = vi.fn(() => Promise.resolve());
    vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(play as () => Promise<void>);
    vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
    vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
    shell = installFakeShell();
    emitted = [];
    shell.on("shell:event.emit", ({ event, payload }) => {
      emitted.push([event as string, payload]);
      shell.deliver(event as string, payload);
      return null;
    });
    wrapper = mountPage(PreviewPane);
    await settle();
  });
  afterEach(() => {
    wrapper.unmount();
    i18n.global.locale.value = "en";
  });

  async function send(event: string, payload?: unknown) {
    shell.deliver(event, payload);
    await settle();
  }
  const text = (selector: string) => wrapper.find(selector).text();

  it("counts inputs and outputs from the selection and the last options summary", async () => {
    expect(wrapper.find("[data-start]").attributes("disabled")).toBeDefined();
    await send("SELECTVIDEOS", ["a.mp4", "b.mp4", "c.mp4"].map(sourceVideo));
    expect([text("[data-input-total]"), text("[data-output-total]")]).toEqual(["3", "30"]);
    const cases: [unknown, string][] = [
      [4, "12"],
      ["2", "6"],
      ["", "0"],
    ];
    for (const [outputCount, shown] of cases) {
      await send("OPTIONS_UPDATE", { outputCount });
      expect(text("[data-output-total]"), String(outputCount)).toBe(shown);
    }
    expect(wrapper.find("[data-start]").attributes("disabled")).toBeUndefined();
  });

  it("renders the selected source with Try Effect, also after a preview was shown", async () => {
    const source = sourceVideo("clip.mov");
    await send("SELECTVIDEOS", [source]);
    await wrapper.find("[data-try-effect]").trigger("click");
    expect(wrapper.find("[data-try-effect]").attributes("disabled")).toBeDefined();
    const preview = { ...sourceVideo("preview_clip.mov"), url: "http://127.0.0.1:9/token/p?x=1", previewPath: "/data/zc/preview_clip.mov" };
    await send("PREVIEW_VIDEO", preview);
    expect(wrapper.find("[data-try-effect]").attributes("disabled")).toBeUndefined();
    expect(wrapper.find("[data-player]").attributes("src")).toMatch(/^http:\/\/127\.0\.0\.1:9\/token\/p\?x=1&_t=\d+$/);
    expect(text("[data-current-name]")).toBe("preview_clip.mov");
    await wrapper.find("[data-try-effect]").trigger("click");
    expect(emitted.filter(([name]) => name === "GENERATE_PREVIEW").map(([, payload]) => (payload as { video: { name: string } }).video.name)).toEqual([
      "clip.mov",
      "clip.mov",
    ]);
  });

  it("plays a shown video once it can play and marks the address with a time stamp", async () => {
    const video = sourceVideo("clip.mp4");
    await send("PREVIEW_VIDEO", video);
    const player = wrapper.find("[data-player]");
    expect(player.attributes("src")).toMatch(new RegExp(`^${video.url.replace(/[.?]/g, "\\$&")}\\?_t=\\d+$`));
    expect(play).not.toHaveBeenCalled();
    await player.trigger("canplay");
    await settle();
    expect(play).toHaveBeenCalledTimes(1);
    expect(wrapper.find("[data-play] svg").classes()).toContain("fa-pause");
    await send("PROCESS", { completed: true });
    expect(wrapper.find("[data-play] svg").classes()).toContain("fa-play");
  });

  it.each([
    ["keeps playing the preview that the run delivered", true, "fa-pause"],
    ["pauses a video that a run did not deliver", false, "fa-play"],
  ])("%s when the run ends", async (_, delivered, icon) => {
    const pause = vi.mocked(HTMLMediaElement.prototype.pause);
    await send("SELECTVIDEOS", [sourceVideo("clip.mp4")]);
    await send("PROCESS", { pending: "Generating preview..." });
    const preview = sourceVideo("preview_clip.mp4");
    await send("PREVIEW_VIDEO", delivered ? { ...preview, previewPath: preview.path } : preview);
    await wrapper.find("[data-player]").trigger("canplay");
    await settle();
    pause.mockClear();
    await send("PROCESS", { completed: true });
    expect(wrapper.find("[data-play] svg").classes()).toContain(icon);
    expect(pause).toHaveBeenCalledTimes(delivered ? 0 : 1);
    // The end of a later run pauses it.
    await send("PROCESS", { pending: "Processing videos..." });
    await send("PROCESS", { completed: true });
    expect(wrapper.find("[data-play] svg").classes()).toContain("fa-play");
  });

  // The state the player was last asked for by `play` or `pause`.
  function lastAsked(): string | undefined {
    const calls = [
      ...play.mock.invocationCallOrder.map((at) => [at, "playing"] as const),
      ...vi.mocked(HTMLMediaElement.prototype.pause).mock.invocationCallOrder.map((at) => [at, "paused"] as const),
    ];
    return calls.sort((a, b) => a[0] - b[0]).at(-1)?.[1];
  }

  it.each([
    ["a pause", true, "paused", "fa-play"],
    ["a play", false, "playing", "fa-pause"],
  ])("lets %s pressed while a shown video loads hold once it can play", async (_, playingBefore, state, icon) => {
    await send("SELECTVIDEOS", [sourceVideo("first.mp4")]);
    const player = wrapper.find("[data-player]");
    if (playingBefore) await wrapper.find("[data-play]").trigger("click");
    await send("PREVIEW_VIDEO", sourceVideo("shown.mp4"));
    await wrapper.find("[data-play]").trigger("click");
    await player.trigger("canplay");
    await settle();
    expect(lastAsked()).toBe(state);
    expect(wrapper.find("[data-play] svg").classes()).toContain(icon);
  });

  it("lets a pause pressed while a stalled video is restarted hold", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const load = vi.mocked(HTMLMediaElement.prototype.load);
    await send("PREVIEW_VIDEO", sourceVideo("clip.mp4"));
    const player = wrapper.find("[data-player]");
    await player.trigger("canplay");
    await settle();
    const element = player.element as HTMLVideoElement;
    const state = { paused: false, readyState: 2, duration: 3, buffered: { length: 1, start: () => 0, end: () => 3 } };
    for (const [key, value] of Object.entries(state)) Object.defineProperty(element, key, { value, configurable: true });
    await advance(FIRST_STALL_MS + 2 * STALL_CHECK_MS);
    expect(load).toHaveBeenCalledTimes(2);
    await wrapper.find("[data-play]").trigger("click");
    await player.trigger("canplay");
    await settle();
    expect(lastAsked()).toBe("paused");
    expect(wrapper.find("[data-play] svg").classes()).toContain("fa-play");
  });

  it("gives a player the web view left stuck its source again where it stopped, and plays it", async () => {
    vi.useFakeTimers();
    const warned: unknown[][] = [];
    vi.spyOn(console, "warn").mockImplementation((...args: unknown[]) => void warned.push(args));
    const load = vi.mocked(HTMLMediaElement.prototype.load);
    const video = sourceVideo("clip.mp4");
    await send("PREVIEW_VIDEO", video);
    const player = wrapper.find("[data-player]");
    await player.trigger("canplay");
    await settle();
    expect([load.mock.calls.length, play.mock.calls.length]).toEqual([1, 1]);
    const element = player.element as HTMLVideoElement;
    const state = { paused: false, readyState: 2, duration: 3, buffered: { length: 1, start: () => 0, end: () => 3 } };
    for (const [key, value] of Object.entries(state)) Object.defineProperty(element, key, { value, configurable: true });
    Object.defineProperty(element, "currentTime", { value: 0.04, writable: true, configurable: true });
    await advance(FIRST_STALL_MS + 2 * STALL_CHECK_MS);
    expect(load).toHaveBeenCalledTimes(2);
    expect(warned).toEqual([["Restarting a stalled video:", video.path, 0.04]]);
    await player.trigger("loadedmetadata");
    await player.trigger("canplay");
    await settle();
    expect(element.currentTime).toBe(0.04);
    expect(play).toHaveBeenCalledTimes(2);
    // Stuck again, then another video is shown before the restarted one has its metadata: the
    // other one starts at its beginning.
    await advance(2 * FIRST_STALL_MS + 2 * STALL_CHECK_MS);
    expect(load).toHaveBeenCalledTimes(3);
    await send("PREVIEW_VIDEO", sourceVideo("other.mp4"));
    await player.trigger("loadedmetadata");
    expect(element.currentTime).toBe(0);
    // Paused by the user, it stays as it is.
    Object.defineProperty(element, "paused", { value: true, configurable: true });
    await advance(10 * FIRST_STALL_MS);
    expect(load).toHaveBeenCalledTimes(4);
  });

  it("never logs the address of a shown video, which carries the media server's secret", async () => {
    const logged: unknown[][] = [];
    for (const level of ["info", "log", "warn", "error", "debug"] as const) {
      vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void logged.push(args));
    }
    const secret = "6f1e0c9ab2d84e57a3c1f0b9d2e47a15";
    const cases = [
      { ...sourceVideo("clip.mp4"), url: `http://127.0.0.1:9/${secret}/%2Fclip.mp4` },
      {
        ...sourceVideo("subtitled.mkv"),
        url: `http://127.0.0.1:9/${secret}/%2Fsubtitled.mkv`,
        streams: [{ codec_type: "subtitle", codec_name: "subrip" }],
      },
    ];
    for (const video of cases) await send("PREVIEW_VIDEO", video);
    expect(logged.length).toBeGreaterThan(0);
    expect(JSON.stringify(logged)).not.toContain(secret);
  });

  it("tells when the player cannot play a source, clears the player and still offers Try Effect", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const notice = { type: "error", message: "This video cannot be played here", timeout: 5000 };
    const cases: [string, number, unknown[]][] = [
      ["not supported", 4, [notice]],
      ["undecodable", 3, [notice]],
      ["network", 2, [notice]],
      ["aborted", 1, []],
    ];
    await send("SELECTVIDEOS", [sourceVideo("first.mp4")]);
    for (const [what, code, notices] of cases) {
      const video = sourceVideo(`${what}.mkv`);
      await send("PREVIEW_VIDEO", video);
      const player = wrapper.find("[data-player]");
      const element = player.element as HTMLVideoElement;
      Object.defineProperty(element, "duration", { value: 3, configurable: true });
      await player.trigger("loadedmetadata");
      expect(text("[data-time]"), what).toBe("00:00 / 00:03");
      Object.defineProperty(element, "error", { value: { code, message: "" }, configurable: true });
      emitted.length = 0;
      await player.trigger("error");
      await settle();
      expect(emitted.filter(([name]) => name === "NOTIFY").map(([, payload]) => payload), what).toEqual(notices);
      const cleared = notices.length > 0;
      expect(wrapper.find("[data-player]").attributes("src") === undefined, what).toBe(cleared);
      expect(text("[data-time]"), what).toBe(cleared ? "00:00 / 00:00" : "00:00 / 00:03");
      expect(text("[data-current-name]"), what).toBe(video.name);
      expect(wrapper.find("[data-try-effect]").attributes("disabled"), what).toBeUndefined();
      delete (element as { error?: unknown }).error;
    }
    await wrapper.find("[data-try-effect]").trigger("click");
    expect(emitted.filter(([name]) => name === "GENERATE_PREVIEW")).toHaveLength(1);
    // The next source gets the player back.
    await send("PREVIEW_VIDEO", sourceVideo("next.mp4"));
    expect(wrapper.find("[data-player]").attributes("src")).toMatch(/next\.mp4\?_t=\d+$/);
  });

  it("never gives the player a source with a subtitle track the web view refuses", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const notice = { type: "error", message: "This video cannot be played here", timeout: 5000 };
    const cases: [string, string, boolean][] = [
      ["subrip.mkv", "subrip", false],
      ["timed_text.mp4", "mov_text", false],
      ["raw_text.mkv", "text", false],
      ["ass.mkv", "ass", true],
      ["webvtt.webm", "webvtt", true],
    ];
    // The two paths that give the player a source: a shown preview says why it stays empty; a
    // selection (whose row already shows no thumbnail) leaves it empty quietly.
    const paths: [string, (video: SourceVideo) => Promise<void>, boolean][] = [
      ["preview", (video) => send("PREVIEW_VIDEO", video), true],
      ["selection", (video) => send("SELECTVIDEOS", [video, sourceVideo("second.mp4")]), false],
    ];
    for (const [path, give, told] of paths) {
      for (const [name, codec, played] of cases) {
        await send("SELECTVIDEOS", [sourceVideo("first.mp4")]);
        const video = sourceVideo(name);
        video.streams = [...(video.streams ?? []), { codec_type: "subtitle", codec_name: codec }];
        emitted.length = 0;
        await give(video);
        await settle();
        const what = `${name} by ${path}`;
        expect(wrapper.find("[data-player]").attributes("src") !== undefined, what).toBe(played);
        expect(emitted.filter(([event]) => event === "NOTIFY").map(([, payload]) => payload), what).toEqual(played || !told ? [] : [notice]);
        expect(text("[data-current-name]"), what).toBe(name);
        expect(wrapper.find("[data-try-effect]").attributes("disabled"), what).toBeUndefined();
      }
    }
  });

  it("turns busy on a pending status and idle on completion or a failed preview", async () => {
    await send("SELECTVIDEOS", [sourceVideo("a.mp4")]);
    const state = () => [wrapper.find("[data-stop]").exists(), wrapper.find("[data-try-effect]").attributes("disabled") !== undefined];
    const steps: [string, unknown, [boolean, boolean]][] = [
      ["PROCESS", { pending: "Processing videos..." }, [true, true]],
      ["PROCESS", { progress: 0.5 }, [true, true]],
      ["PROCESS", { completed: true }, [false, false]],
      ["PROCESS", { pending: "" }, [false, false]],
      ["PROCESS", { pending: "Generating preview..." }, [true, true]],
      ["PREVIEW_FAILED", undefined, [false, false]],
    ];
    for (const [event, payload, expected] of steps) {
      await send(event, payload);
      expect(state(), JSON.stringify(payload)).toEqual(expected);
    }
    await wrapper.find("[data-start]").trigger("click");
    await send("PROCESS", { pending: "Generating videos 0/1", progress: 0 });
    await wrapper.find("[data-stop]").trigger("click");
    expect(emitted.map(([name]) => name)).toEqual(["START_PROCESS", "STOP_PROCESS"]);
  });

  it("shows the duration badge and the play position", async () => {
    await send("SELECTVIDEOS", [{ ...sourceVideo("a.mp4"), format: { duration: "3725" } }]);
    expect(text("[data-duration-badge]")).toBe("01:02:05");
    const player = wrapper.find("[data-player]").element as HTMLVideoElement;
    Object.defineProperty(player, "duration", { value: 3725, configurable: true });
    player.currentTime = 3725;
    await wrapper.find("[data-player]").trigger("loadedmetadata");
    await wrapper.find("[data-player]").trigger("timeupdate");
    expect(text("[data-time]")).toBe("02:05 / 02:05");
    for (const duration of ["0", "-1", "N/A"]) {
      await send("SELECTVIDEOS", [{ ...sourceVideo("b.mp4"), format: { duration } }]);
      expect(wrapper.find("[data-duration-badge]").exists(), duration).toBe(false);
    }
    await send("SELECTVIDEOS", []);
    expect(wrapper.find("[data-no-video]").exists()).toBe(true);
  });

  it.each(LANGUAGES.map((language) => language.code))("names every player control in %s", async (code) => {
    await setLocale(code);
    await send("SELECTVIDEOS", [sourceVideo("a.mp4")]);
    const controls = ["[data-play]", "[data-restart]", "[data-mute]", "[data-volume]"];
    const names = () => controls.map((selector) => wrapper.find(selector).attributes("aria-label"));
    const table = (...keys: string[]) => keys.map((key) => messages[code][key] ?? `no text for ${key}`);
    expect(names()).toEqual(table("playVideo", "restartVideo", "muteVideo", "volume"));
    await wrapper.find("[data-play]").trigger("click");
    await wrapper.find("[data-mute]").trigger("click");
    expect(names()).toEqual(table("pauseVideo", "restartVideo", "unmuteVideo", "volume"));
  });
});
