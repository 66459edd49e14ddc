import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import SrcVideos from "../src/components/SrcVideos.vue";
import { i18n, setLocale } from "../src/i18n";
import { errorText } from "../src/error_text";
import { keepBatch } from "../src/batch_record";
import { newBatchRecord } from "../src/batch_runner";
import { importProgress } from "../src/source_folder";
import type { SourceVideo } from "../src/source_video";
import { screen } from "./browser_fakes";
import { deferred, FakeFiles, type Deferred } from "./fake_files";
import { installFakeShell, settle, type FakeShell } from "./fake_shell";
import { mountPage } from "./mount_page";

const FOLDER = "/data/zc/SrcVideos";

describe("importProgress", () => {
  it("rounds (i - 0.5) / n half up to hundredths", () => {
    const cases: [number, number, number][] = [
      [1, 1, 0.5],
      [1, 3, 0.17],
      [2, 3, 0.5],
      [3, 3, 0.83],
      [1, 4, 0.13],
      [2, 4, 0.38],
      [3, 4, 0.63],
      [4, 4, 0.88],
      [12, 20, 0.58],
      [2, 40, 0.04],
      [1, 200, 0],
      [7, 8, 0.81],
    ];
    for (const [i, n, expected] of cases) expect(importProgress(i, n), `${i}/${n}`).toBe(expected);
  });
});

// The file dialog's answer: the chosen files, none refused.
const chosen = (paths: string[]) => ({ paths, refused: [] });

describe("SrcVideos", () => {
  let shell: FakeShell;
  let files: FakeFiles;
  let events: [string, unknown][];
  let wrapper: ReturnType<typeof mountPage>;
  let corruptNames: Set<string>;

  function setUp(): void {
    shell = installFakeShell();
    files = new FakeFiles(shell).folder(FOLDER);
    events = [];
    corruptNames = new Set();
    shell.on("shell:event.emit", ({ event, payload }) => {
      events.push([event as string, payload]);
      shell.deliver(event as string, payload);
      return null;
    });
    shell.on("probe_video", ({ filePath, fileName }) => ({
      name: fileName,
      path: filePath,
      corrupted: corruptNames.has(fileName as string),
      error_message: corruptNames.has(fileName as string) ? "Invalid data found" : "",
      format: { duration: "3725.9", size: "1572864" },
      fps: 0,
      streams: [{ codec_type: "video" }],
    }));
    shell.on("shell:dialog.message", () => true);
  }

  // An import runs through many awaited shell calls.
  async function settleAll(): Promise<void> {
    for (let i = 0; i < 10; i++) await settle();
  }

  async function mountList() {
    wrapper = mountPage(SrcVideos);
    await settleAll();
  }

  const rowNames = () => wrapper.findAll("[data-name]").map((row) => row.text());
  const thumbnailSources = () => wrapper.findAll("[data-video-row] video").map((video) => video.attributes("src") ?? null);
  const assetUrlOf = (name: string) => `http://127.0.0.1:9/token/${encodeURIComponent(`${FOLDER}/${name}`)}`;
  // The screen shows the rows of the names `near` answers at each look.
  const showRows = (near: () => string[]) => {
    screen.shows = (element) => near().includes(element.closest("[data-video-row]")?.querySelector("[data-name]")?.textContent?.trim() ?? "");
  };

  // Inspections answer one by one as the test resolves them, in the order they were asked for.
  function heldProbes(): Deferred<null>[] {
    const probes: Deferred<null>[] = [];
    shell.on("probe_video", ({ filePath, fileName }) => {
      const answer = deferred<null>();
      probes.push(answer);
      return answer.promise.then(() => ({ name: fileName, path: filePath, corrupted: false, error_message: "", format: { duration: "1", size: "1" } }));
    });
    return probes;
  }

  const lastSelection = () =>
    (events.filter(([name]) => name === "SELECTVIDEOS").at(-1)?.[1] as SourceVideo[]).map((video) => video.name);

  beforeEach(() => {
    sessionStorage.clear();
    setUp();
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });
  afterEach(() => {
    wrapper?.unmount();
    i18n.global.locale.value = "en";
  });

  it("cleans the names in the folder, inspects every file and shows its row texts", async () => {
    files.file(`${FOLDER}/My Holiday 🎉 clip.mp4`, "holiday").file(`${FOLDER}/clip.mp4`, "clip");
    corruptNames.add("clip.mp4");
    await mountList();
    expect(files.names(FOLDER)).toEqual(["clip.mp4", "My_Holiday__clip.mp4"]);
    expect(files.entries.get(`${FOLDER}/My_Holiday__clip.mp4`)).toBe("holiday");
    expect(rowNames()).toEqual(["My_Holiday__clip.mp4", "clip.mp4"]);
    expect(shell.argsOf("probe_video")).toEqual([
      { filePath: `${FOLDER}/My_Holiday__clip.mp4`, fileName: "My_Holiday__clip.mp4" },
      { filePath: `${FOLDER}/clip.mp4`, fileName: "clip.mp4" },
    ]);
    const rows = wrapper.findAll("[data-video-row]");
    expect(rows[0].find("[data-duration]").text()).toBe("01:02:05");
    expect(rows[0].find("[data-size]").text()).toBe("1.50MB");
    expect(rows[0].find("video").attributes("src")).toBe(
      `http://127.0.0.1:9/token/${encodeURIComponent(`${FOLDER}/My_Holiday__clip.mp4`)}`,
    );
    expect(rows[0].find("video").attributes("crossorigin")).toBe("anonymous");
    expect(rows[1].attributes("data-corrupted")).toBe("true");
    expect(rows[1].find("[data-select]").exists()).toBe(false);
  });

  it("draws the rows of a page loaded again from the records inspected before, and inspects afresh after that", async () => {
    const fill = () => files.file(`${FOLDER}/a.mp4`, "a").file(`${FOLDER}/b.mp4`, "b");
    fill();
    corruptNames.add("b.mp4");
    await mountList();
    expect(shell.argsOf("probe_video")).toHaveLength(2);
    wrapper.unmount();
    // The page's web process went; the session stays.
    setUp();
    fill();
    await mountList();
    expect(shell.argsOf("probe_video")).toEqual([]);
    expect(rowNames()).toEqual(["a.mp4", "b.mp4"]);
    expect(wrapper.findAll("[data-video-row]").map((row) => row.attributes("data-corrupted"))).toEqual(["false", "true"]);
    files.file("/elsewhere/c.mp4", "c");
    shell.deliver("zc://drag-drop", { paths: ["/elsewhere/c.mp4"], refused: [] });
    await settleAll();
    expect(shell.argsOf("probe_video").map((args) => args.fileName)).toEqual(["a.mp4", "b.mp4", "c.mp4"]);
  });

  it("inspects again a file of a page loaded again whose size or modification time changed or is unknown", async () => {
    // Name, content and modification time before the reload, then after it.
    const cases: [string, [string, number | null], [string, number | null]][] = [
      ["same.mp4", ["aaaa", 1], ["aaaa", 1]],
      ["rewritten.mp4", ["bbbb", 1], ["dddd", 2]],
      ["resized.mp4", ["cccc", 1], ["cc", 1]],
      ["unknown.mp4", ["ffff", null], ["ffff", null]],
    ];
    for (const [name, [content, modified]] of cases) files.file(`${FOLDER}/${name}`, content, modified);
    await mountList();
    expect(shell.argsOf("probe_video")).toHaveLength(cases.length);
    wrapper.unmount();
    setUp();
    for (const [name, , [content, modified]] of cases) files.file(`${FOLDER}/${name}`, content, modified);
    await mountList();
    expect(shell.argsOf("probe_video").map((args) => args.fileName)).toEqual(["rewritten.mp4", "resized.mp4", "unknown.mp4"]);
    expect(rowNames()).toEqual(["same.mp4", "rewritten.mp4", "resized.mp4", "unknown.mp4"]);
  });

  it("selects the usable videos of the batch that a page loaded again carries on, and only at its first load", async () => {
    const names = ["a.mp4", "b.mp4", "c.mp4", "d.mp4"];
    const fill = () => names.forEach((name) => files.file(`${FOLDER}/${name}`, name));
    fill();
    await mountList();
    wrapper.unmount();
    const rows = ["a.mp4", "c.mp4", "d.mp4"].map((name) => ({ name, path: `${FOLDER}/${name}`, id: 1, corrupted: false, errorMessage: "", url: "" }));
    keepBatch(newBatchRecord({ videos: rows, outputCount: 2, concurrency: 1, outputDir: "/out", batchToken: 1 }));
    setUp();
    fill();
    // Rewritten since the batch began, d.mp4 is inspected again and now reads as corrupted.
    files.file(`${FOLDER}/d.mp4`, "damaged");
    corruptNames.add("d.mp4");
    await mountList();
    expect(shell.argsOf("probe_video").map((args) => args.fileName)).toEqual(["d.mp4"]);
    const listed = wrapper.findAll("[data-video-row]");
    expect(listed.map((row) => [row.attributes("data-selected"), row.attributes("data-corrupted")])).toEqual([
      ["true", "false"],
      ["false", "false"],
      ["true", "false"],
      ["false", "true"],
    ]);
    expect(lastSelection()).toEqual(["a.mp4", "c.mp4"]);
    // A later load empties the selection as every load does.
    files.file("/elsewhere/e.mp4", "e");
    shell.deliver("zc://drag-drop", { paths: ["/elsewhere/e.mp4"], refused: [] });
    await settleAll();
    expect(rowNames()).toEqual(["a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4"]);
    expect(lastSelection()).toEqual([]);
  });

  it("gives a thumbnail its source only while its row is near the screen, and resets it when it leaves", async () => {
    for (const name of ["a.mp4", "b.mp4", "c.mp4"]) files.file(`${FOLDER}/${name}`);
    const reset = vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
    let near = ["a.mp4", "b.mp4"];
    showRows(() => near);
    await mountList();
    const videos = () => wrapper.findAll("[data-video-row] video");
    expect(thumbnailSources()).toEqual([assetUrlOf("a.mp4"), assetUrlOf("b.mp4"), null]);
    expect(reset).not.toHaveBeenCalled();

    near = ["b.mp4", "c.mp4"];
    screen.changed();
    await settle();
    expect(thumbnailSources()).toEqual([null, assetUrlOf("b.mp4"), assetUrlOf("c.mp4")]);
    expect(reset.mock.contexts).toEqual([videos()[0].element]);

    near = ["a.mp4"];
    screen.changed();
    await settle();
    expect(thumbnailSources()).toEqual([assetUrlOf("a.mp4"), null, null]);
    expect(reset).toHaveBeenCalledTimes(3);
    const elements = videos().map((video) => video.element);
    wrapper.unmount();
    expect(screen.watched()).toBe(0);
    // An unmounted thumbnail gives its pipeline up too.
    expect(elements.map((element) => element.getAttribute("src"))).toEqual([null, null, null]);
    expect(reset.mock.contexts.slice(3)).toEqual([elements[0]]);
  });

  it("gives the thumbnails their sources only once every file of the list is inspected", async () => {
    for (const name of ["a.mp4", "b.mp4", "c.mp4"]) files.file(`${FOLDER}/${name}`);
    const probes = heldProbes();
    await mountList();
    for (let i = 0; i < 2; i++) {
      probes[i].resolve(null);
      await settleAll();
      expect(thumbnailSources(), `after ${i + 1} of 3 inspections`).toEqual(Array(i + 1).fill(null));
      // A scroll while the list is inspected gives no source either.
      screen.changed();
      await settle();
      expect(thumbnailSources(), `after a scroll, ${i + 1} of 3`).toEqual(Array(i + 1).fill(null));
    }
    probes[2].resolve(null);
    await settleAll();
    expect(thumbnailSources()).toEqual([assetUrlOf("a.mp4"), assetUrlOf("b.mp4"), assetUrlOf("c.mp4")]);
  });

  it("gives the thumbnails of an import their sources once its notice and status are out", async () => {
    files.file(`${FOLDER}/old.mp4`).file("/home/u/new.mp4");
    await mountList();
    const whenTold: [string, (string | null)[]][] = [];
    shell.on("shell:event.emit", ({ event, payload }) => {
      if (event === "NOTIFY" || (event === "PROCESS" && (payload as { completed?: boolean }).completed)) whenTold.push([event as string, thumbnailSources()]);
      return null;
    });
    shell.on("shell:dialog.open", () => chosen(["/home/u/new.mp4"]));
    await wrapper.find("[data-add-videos]").trigger("click");
    await settleAll();
    expect(whenTold).toEqual([
      ["NOTIFY", [null, null]],
      ["PROCESS", [null, null]],
    ]);
    expect(thumbnailSources()).toEqual([assetUrlOf("old.mp4"), assetUrlOf("new.mp4")]);
  });

  it("takes the source away from a thumbnail the web view cannot play, and does not give it again", async () => {
    for (const name of ["a.mkv", "b.mp4"]) files.file(`${FOLDER}/${name}`);
    const reset = vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
    let near = ["a.mkv", "b.mp4"];
    showRows(() => near);
    await mountList();
    const videos = () => wrapper.findAll("[data-video-row] video");
    await videos()[0].trigger("error");
    expect(thumbnailSources()).toEqual([null, assetUrlOf("b.mp4")]);
    expect(reset.mock.contexts).toEqual([videos()[0].element]);

    near = [];
    screen.changed();
    await settle();
    near = ["a.mkv", "b.mp4"];
    screen.changed();
    await settle();
    expect(thumbnailSources()).toEqual([null, assetUrlOf("b.mp4")]);
  });

  it("gives no thumbnail source to a video with a subtitle track the web view refuses", async () => {
    // (file, its subtitle codec, whether its row gets a thumbnail player)
    const cases: [string, string | null, boolean][] = [
      ["subrip.mkv", "subrip", false],
      ["timed_text.mp4", "mov_text", false],
      ["ass.mkv", "ass", true],
      ["webvtt.webm", "webvtt", true],
      ["plain.mp4", null, true],
    ];
    for (const [name] of cases) files.file(`${FOLDER}/${name}`);
    const codecs = new Map(cases.map(([name, codec]) => [name, codec]));
    shell.on("probe_video", ({ filePath, fileName }) => {
      const codec = codecs.get(fileName as string);
      const subtitles = codec ? [{ codec_type: "subtitle", codec_name: codec }] : [];
      return { name: fileName, path: filePath, corrupted: false, error_message: "", format: { duration: "3", size: "1" }, streams: [{ codec_type: "video" }, ...subtitles] };
    });
    await mountList();
    for (const row of wrapper.findAll("[data-video-row]")) {
      const name = row.find("[data-name]").text();
      const played = cases.find(([file]) => file === name)?.[2];
      expect(row.find("video").exists(), name).toBe(played);
      expect(row.find("[data-no-thumbnail]").exists(), name).toBe(!played);
    }
  });

  it("draws a new row without drawing the rows before it again", async () => {
    const names = Array.from({ length: 12 }, (_, i) => `r${String(i).padStart(2, "0")}.mp4`);
    for (const name of names) files.file(`${FOLDER}/${name}`);
    const probes = heldProbes();
    // Every drawn row asks for its texts.
    const texts = vi.spyOn(i18n.global, "t");
    await mountList();
    const drawn: number[] = [];
    for (let i = 0; i < names.length; i++) {
      const before = texts.mock.calls.length;
      probes[i].resolve(null);
      await settleAll();
      drawn.push(texts.mock.calls.length - before);
    }
    expect(rowNames()).toEqual(names);
    expect(drawn.slice(2)).toEqual(drawn.slice(2).map(() => drawn[1]));
  });

  it("asks for the next inspection before drawing the row of the last one", async () => {
    const names = ["a.mp4", "b.mp4", "c.mp4", "d.mp4"];
    for (const name of names) files.file(`${FOLDER}/${name}`);
    const rowsWhenAsked: number[] = [];
    shell.on("probe_video", ({ filePath, fileName }) => {
      rowsWhenAsked.push(wrapper.findAll("[data-video-row]").length);
      return { name: fileName, path: filePath, corrupted: false, error_message: "" };
    });
    await mountList();
    expect(rowNames()).toEqual(names);
    expect(rowsWhenAsked).toEqual([0, 0, 1, 2]);
  });

  it("keeps the rows inspected before a rename that fails, and inspects no further", async () => {
    files.file(`${FOLDER}/a.mp4`).file("/home/u/b c.mp4").file("/home/u/d.mp4");
    await mountList();
    const copy = shell.transport.invoke.bind(shell.transport);
    shell.transport.invoke = (cmd, args) =>
      cmd === "shell:fs.copy_file" && (args as { to?: string }).to === `${FOLDER}/b_c.mp4`
        ? Promise.reject("failed to copy: disk full")
        : copy(cmd, args);
    shell.on("shell:dialog.open", () => chosen(["/home/u/b c.mp4", "/home/u/d.mp4"]));
    await wrapper.find("[data-add-videos]").trigger("click");
    await settleAll();
    expect(rowNames()).toEqual(["a.mp4"]);
    expect(shell.argsOf("probe_video").map((args) => (args as { fileName: string }).fileName)).toEqual(["a.mp4", "a.mp4"]);
    expect(events.filter(([name]) => name === "NOTIFY").at(-1)).toEqual(["NOTIFY", { type: "error", message: "Error importing videos" }]);
  });

  it("marks a row corrupted when its inspection call itself fails", async () => {
    const failures: [string, () => unknown][] = [
      ["text.mp4", () => Promise.reject("The back end is gone")],
      ["empty.mp4", () => Promise.reject("")],
      ["error.mp4", () => Promise.reject(new Error("Bridge closed"))],
      ["thrown.mp4", () => {
        throw "Command failed";
      }],
    ];
    const healthy = shell.transport.invoke.bind(shell.transport);
    shell.transport.invoke = (cmd, args) => {
      const failure = failures.find(([name]) => cmd === "probe_video" && (args as { fileName?: string }).fileName === name);
      return failure ? (failure[1]() as Promise<unknown>) : healthy(cmd, args);
    };
    for (const [name] of failures) files.file(`${FOLDER}/${name}`);
    files.file(`${FOLDER}/good.mp4`);
    const logged = vi.mocked(console.error);
    await mountList();
    const rows = wrapper.findAll("[data-video-row]");
    expect(rows.map((row) => [row.find("[data-name]").text(), row.attributes("data-corrupted"), row.find("[data-select]").exists()])).toEqual([
      ...failures.map(([name]) => [name, "true", false]),
      ["good.mp4", "false", true],
    ]);
    expect(logged.mock.calls.filter(([what]) => what === "Error loading video:").map(([, err]) => errorText(err))).toEqual([
      "The back end is gone",
      "",
      "Bridge closed",
      "Command failed",
    ]);
    await wrapper.find("[data-select-all]").trigger("click");
    await settle();
    expect(lastSelection()).toEqual(["good.mp4"]);
  });

  it("never renames over another file, to an empty name, or a folder", async () => {
    files
      .file(`${FOLDER}/a b.mp4`, "spaced")
      .file(`${FOLDER}/a_b.mp4`, "underscored")
      .file(`${FOLDER}/🎉🎉`, "only emoji")
      .folder(`${FOLDER}/sub folder`);
    await mountList();
    expect(files.names(FOLDER)).toEqual(["a b.mp4", "a_b.mp4", "🎉🎉", "sub folder"]);
    expect(files.entries.get(`${FOLDER}/a_b.mp4`)).toBe("underscored");
    expect(rowNames()).toEqual(["a b.mp4", "a_b.mp4", "🎉🎉", "sub folder"]);
  });

  it("lists no staged copy of an import as a video, and leaves it as it is", async () => {
    const staged = [".clip.mp4.0123456789abcdef.part.mp4", ".my clip.0123456789abcdef.part", ".a b.mov.fedcba9876543210.part.mov"];
    for (const name of staged) files.file(`${FOLDER}/${name}`, "partial");
    files.file(`${FOLDER}/clip.mp4`, "clip").file(`${FOLDER}/.clip.mp4.0123456789.part.mp4`, "not staged");
    await mountList();
    expect(rowNames()).toEqual(["clip.mp4", ".clip.mp4.0123456789.part.mp4"]);
    expect(shell.argsOf("probe_video").map((args) => args.fileName)).toEqual(["clip.mp4", ".clip.mp4.0123456789.part.mp4"]);
    for (const name of staged) expect(files.entries.get(`${FOLDER}/${name}`)).toBe("partial");
  });

  it("fills the rows once when loads overlap", async () => {
    files.file(`${FOLDER}/one.mp4`).file(`${FOLDER}/two.mp4`);
    const probes = heldProbes();
    await mountList();
    // An import asks for a load while the mount's load is still inspecting.
    shell.on("shell:dialog.open", () => chosen(["/home/u/three.mkv"]));
    files.file("/home/u/three.mkv");
    await wrapper.find("[data-add-videos]").trigger("click");
    await settleAll();
    // No thumbnail is given a source before the last of the overlapping loads has ended.
    const sourced: string[] = [];
    let inspected = 0;
    new MutationObserver((records) => {
      for (const record of records) if ((record.target as Element).getAttribute("src")) sourced.push(`after ${inspected} of 5`);
    }).observe(wrapper.element.ownerDocument, { subtree: true, attributes: true, attributeFilter: ["src"] });
    for (let i = 0; i < 5; i++) {
      probes[i]?.resolve(null);
      inspected = i + 1;
      await settle();
    }
    await settleAll();
    expect(rowNames()).toEqual(["one.mp4", "two.mp4", "three.mkv"]);
    expect(probes).toHaveLength(5);
    expect(sourced).toEqual(Array(3).fill("after 5 of 5"));
  });

  it("imports by copying, reports each file and reloads the list", async () => {
    files.file(`${FOLDER}/old.mp4`, "old").file("/home/u/a b.mp4", "new a").file("/home/u/old.mp4", "replacement");
    await mountList();
    events.length = 0;
    shell.on("shell:dialog.open", () => chosen(["/home/u/a b.mp4", "/home/u/old.mp4"]));
    await wrapper.find("[data-add-videos]").trigger("click");
    await settleAll();
    expect(shell.argsOf("shell:dialog.open")).toEqual([
      { directory: false, multiple: true, filters: [{ name: "Video Files", extensions: ["mp4", "mkv", "webm", "avi", "mov", "flv"] }] },
    ]);
    expect(events.filter(([name]) => name !== "SELECTVIDEOS")).toEqual([
      ["PROCESS", { pending: "Processing videos..." }],
      ["PROCESS", { pending: "Processing video (1/2)", progress: 0.25 }],
      ["PROCESS", { pending: "Processing video (2/2)", progress: 0.75 }],
      ["NOTIFY", { type: "success", message: "Successfully imported 2 videos" }],
      ["PROCESS", { completed: true }],
    ]);
    expect(rowNames()).toEqual(["old.mp4", "a_b.mp4"]);
    expect(files.entries.get(`${FOLDER}/old.mp4`)).toBe("replacement");
  });

  it("counts only the usable imported files and says how many could not be read", async () => {
    files.file(`${FOLDER}/old bad.mp4`).file("/home/u/a.mp4").file("/home/u/b c.mp4").file("/home/u/bad.mp4");
    corruptNames.add("old_bad.mp4").add("b_c.mp4").add("bad.mp4");
    await mountList();
    events.length = 0;
    shell.on("shell:dialog.open", () => chosen(["/home/u/a.mp4", "/home/u/b c.mp4", "/home/u/bad.mp4"]));
    await wrapper.find("[data-add-videos]").trigger("click");
    await settleAll();
    expect(events.filter(([name]) => name === "NOTIFY")).toEqual([
      ["NOTIFY", { type: "warning", message: "Successfully imported 1 videos (File Corrupted: 2)" }],
    ]);
  });

  it("shows an error notice when a copy fails", async () => {
    await mountList();
    events.length = 0;
    shell.on("shell:dialog.open", () => chosen(["/home/u/missing.mp4"]));
    await wrapper.find("[data-add-videos]").trigger("click");
    await settleAll();
    expect(events.slice(-2)).toEqual([
      ["NOTIFY", { type: "error", message: "Error importing videos" }],
      ["PROCESS", { completed: true }],
    ]);
  });

  // The shell hands over the files whose paths the page can carry, and the display names of
  // those it cannot (their paths are not UTF-8).
  const REFUSED = ["/home/u/bad\uFFFD\uFFFDname.mp4", "/home/u/caf\uFFFD.mp4"];
  const refusal = `Not imported because the path is not valid UTF-8: ${REFUSED.join(", ")}`;
  const chooseFiles: [string, (files: { paths: string[]; refused: string[] }) => Promise<void>][] = [
    [
      "dropped",
      async (files) => {
        shell.deliver("zc://drag-drop", { paths: [...files.paths, "/home/u/notes.txt"], refused: [...files.refused, "/home/u/\uFFFD.txt"] });
      },
    ],
    [
      "chosen in the dialog",
      async (files) => {
        shell.on("shell:dialog.open", () => files);
        await wrapper.find("[data-add-videos]").trigger("click");
      },
    ],
  ];

  it.each(chooseFiles)("imports each file %s on its own and names each refused one in the notice", async (_how, choose) => {
    files.file("/home/u/plain.mp4", "plain");
    await mountList();
    events.length = 0;
    await choose({ paths: ["/home/u/plain.mp4"], refused: REFUSED });
    await settleAll();
    expect(shell.argsOf("shell:fs.copy_file")).toEqual([{ from: "/home/u/plain.mp4", to: `${FOLDER}/plain.mp4` }]);
    expect(files.names(FOLDER)).toEqual(["plain.mp4"]);
    expect(rowNames()).toEqual(["plain.mp4"]);
    expect(events.filter(([name]) => name !== "SELECTVIDEOS").slice(-2)).toEqual([
      ["NOTIFY", { type: "warning", message: `Successfully imported 1 videos. ${refusal}` }],
      ["PROCESS", { completed: true }],
    ]);
  });

  it.each(chooseFiles)("tells which files %s were refused when none is left to import", async (_how, choose) => {
    await mountList();
    events.length = 0;
    await choose({ paths: [], refused: REFUSED });
    await settleAll();
    expect(shell.argsOf("shell:fs.copy_file")).toEqual([]);
    expect(events).toEqual([["NOTIFY", { type: "error", message: refusal }]]);
  });

  it("loads the list again after a copy fails, so that every file copied has its row", async () => {
    files.file("/home/u/a.mp4").file("/home/u/c.mp4");
    await mountList();
    events.length = 0;
    shell.on("shell:dialog.open", () => ({ paths: ["/home/u/a.mp4", "/home/u/missing.mp4", "/home/u/c.mp4"], refused: [REFUSED[0]] }));
    await wrapper.find("[data-add-videos]").trigger("click");
    await settleAll();
    expect(files.names(FOLDER)).toEqual(["a.mp4"]);
    expect(rowNames()).toEqual(["a.mp4"]);
    expect(events.filter(([name]) => name !== "SELECTVIDEOS").slice(-2)).toEqual([
      ["NOTIFY", { type: "error", message: `Error importing videos. Not imported because the path is not valid UTF-8: ${REFUSED[0]}` }],
      ["PROCESS", { completed: true }],
    ]);
  });

  it("shows the overlay for any dragged file and imports the videos among the dropped ones", async () => {
    files.file("/home/u/notes.txt").file("/home/u/b.MOV").file("/home/u/dir.v/c");
    await mountList();
    shell.deliver("zc://drag-over", { paths: ["/home/u/notes.txt"] });
    await settle();
    expect(wrapper.find("[data-drop-overlay]").exists()).toBe(true);
    shell.deliver("zc://drag-leave", {});
    await settle();
    expect(wrapper.find("[data-drop-overlay]").exists()).toBe(false);

    events.length = 0;
    shell.deliver("zc://drag-over", { paths: [] });
    shell.deliver("zc://drag-drop", { paths: ["/home/u/notes.txt", "/home/u/dir.v/c"] });
    await settle();
    expect(wrapper.find("[data-drop-overlay]").exists()).toBe(false);
    expect(events).toEqual([]);

    shell.deliver("zc://drag-drop", { paths: ["/home/u/notes.txt", "/home/u/b.MOV"] });
    await settleAll();
    expect(shell.argsOf("shell:fs.copy_file")).toEqual([{ from: "/home/u/b.MOV", to: `${FOLDER}/b.MOV` }]);
    expect(rowNames()).toEqual(["b.MOV"]);
  });

  it("announces the selection in list order and keeps it across deletions", async () => {
    for (const name of ["r0.mp4", "r1.mp4", "r2.mp4", "r3.mp4"]) files.file(`${FOLDER}/${name}`);
    corruptNames.add("r2.mp4");
    await mountList();
    const select = (row: number) => wrapper.findAll("[data-video-row]")[row].find("[data-select]").trigger("click");
    await select(3);
    await select(1);
    await settle();
    expect(lastSelection()).toEqual(["r1.mp4", "r3.mp4"]);

    await wrapper.findAll("[data-delete]")[0].trigger("click");
    await settle();
    expect(shell.argsOf("shell:dialog.message")[0]).toMatchObject({
      title: "Confirm",
      message: "Are you sure you want to delete the selected videos?",
      buttons: "yes_no",
    });
    expect(files.names(FOLDER)).toEqual(["r1.mp4", "r2.mp4", "r3.mp4"]);
    expect(lastSelection()).toEqual(["r1.mp4", "r3.mp4"]);
    expect(wrapper.findAll("[data-video-row]").map((row) => row.attributes("data-selected"))).toEqual(["true", "false", "true"]);

    shell.on("shell:dialog.message", () => false);
    await wrapper.findAll("[data-delete]")[0].trigger("click");
    await settle();
    expect(rowNames()).toEqual(["r1.mp4", "r2.mp4", "r3.mp4"]);
  });

  it("deletes the row asked about, found by its path, when an import reloaded the list meanwhile", async () => {
    files.file(`${FOLDER}/b.mp4`).file(`${FOLDER}/c.mp4`).file("/home/u/a.mp4");
    const listed = (path: string) => files.list(path).sort((x, y) => x.name.localeCompare(y.name));
    shell.on("shell:fs.read_dir", ({ path }) => listed(path as string));
    await mountList();
    const answer = deferred<boolean>();
    shell.on("shell:dialog.message", () => answer.promise);
    await wrapper.findAll("[data-delete]")[1].trigger("click");
    shell.on("shell:dialog.open", () => chosen(["/home/u/a.mp4"]));
    await wrapper.find("[data-add-videos]").trigger("click");
    await settleAll();
    expect(rowNames()).toEqual(["a.mp4", "b.mp4", "c.mp4"]);
    const select = (row: number) => wrapper.findAll("[data-video-row]")[row].find("[data-select]").trigger("click");
    await select(1);
    await select(0);
    answer.resolve(true);
    await settleAll();
    expect(files.names(FOLDER)).toEqual(["b.mp4", "a.mp4"]);
    expect(rowNames()).toEqual(["a.mp4", "b.mp4"]);
    expect(lastSelection()).toEqual(["a.mp4", "b.mp4"]);
  });

  it("shows no duration badge for a duration that is unknown, negative or not a number", async () => {
    const durations: Record<string, string | undefined> = {
      "a.mp4": "-1",
      "b.mp4": "N/A",
      "c.mp4": "",
      "d.mp4": undefined,
      "e.mp4": "0",
      "f.mp4": "59.99",
    };
    for (const name of Object.keys(durations)) files.file(`${FOLDER}/${name}`);
    shell.on("probe_video", ({ filePath, fileName }) => ({
      name: fileName,
      path: filePath,
      corrupted: false,
      error_message: "",
      format: { duration: durations[fileName as string], size: "1" },
    }));
    await mountList();
    const badges = wrapper.findAll("[data-video-row]").map((row) => row.find("[data-duration]"));
    expect(badges.map((badge) => (badge.exists() ? badge.text() : null))).toEqual([null, null, null, null, "00:00:00", "00:00:59"]);
  });

  it("names each row button in the current language", async () => {
    files.file(`${FOLDER}/a.mp4`).file(`${FOLDER}/bad.mp4`);
    corruptNames.add("bad.mp4");
    await mountList();
    const names = () =>
      wrapper.findAll("[data-video-row]").map((row) =>
        row.findAll("button, .btn").map((button) => [button.attributes("aria-label") ?? null, button.attributes("title") ?? null]),
      );
    const labels = (...keys: string[]) => keys.map((key) => [i18n.global.t(key), i18n.global.t(key)]);
    for (const locale of ["en", "de"]) {
      await setLocale(locale);
      await settle();
      expect(names(), locale).toEqual([
        labels("previewVideo", "selectVideo", "deleteVideo"),
        labels("cannotPreviewCorrupted", "cannotSelectCorrupted", "deleteVideo"),
      ]);
    }
    i18n.global.locale.value = "en";
    await settle();
    expect(names()[0][0][0]).toBe("Preview video");
    const select = wrapper.find("[data-select]");
    expect(select.attributes("aria-pressed")).toBe("false");
    await select.trigger("click");
    expect(wrapper.find("[data-select]").attributes("aria-pressed")).toBe("true");
  });

  it("selects every usable row with select all and empties the selection on the next click", async () => {
    for (const name of ["a.mp4", "bad.mp4", "c.mp4"]) files.file(`${FOLDER}/${name}`);
    corruptNames.add("bad.mp4");
    await mountList();
    await wrapper.find("[data-select-all]").trigger("click");
    await settle();
    expect(lastSelection()).toEqual(["a.mp4", "c.mp4"]);
    await wrapper.find("[data-select-all]").trigger("click");
    await settle();
    expect(lastSelection()).toEqual([]);
  });

  it("selects a row before playing it", async () => {
    files.file(`${FOLDER}/a.mp4`).file(`${FOLDER}/b.mp4`);
    await mountList();
    events.length = 0;
    await wrapper.findAll("[data-preview]")[1].trigger("click");
    await settle();
    expect(events.map(([name]) => name)).toEqual(["SELECTVIDEOS", "PREVIEW_VIDEO", "NOTIFY"]);
    expect(events[2][1]).toEqual({ type: "info", message: "Previewing: b.mp4", timeout: 2000 });
    events.length = 0;
    await wrapper.findAll("[data-preview]")[1].trigger("click");
    await settle();
    expect(events.map(([name]) => name)).toEqual(["PREVIEW_VIDEO", "NOTIFY"]);
  });
});
