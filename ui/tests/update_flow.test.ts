import { mount } from "@vue/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import TitleBar from "../src/components/TitleBar.vue";
import UpdateDialog from "../src/components/UpdateDialog.vue";
import { i18n, setLocale, storedLocale } from "../src/i18n";
import { RunGate } from "../src/run_gate";
import { downloadPageUrl } from "../src/update_flow";
import { installDialogElement } from "./dialog_fake";
import { deferred, FakeFiles, WORK_DIR, type Deferred } from "./fake_files";
import { installFakeShell, settle, type FakeShell } from "./fake_shell";
import { LONG_TEST_MS, advance } from "./test_scope";
import { mountPage } from "./mount_page";

const NOW = Date.UTC(2026, 0, 2, 3, 4, 5);
const URL = "https://dl.example.test/libs/ffmpeg-linux.zip";
const ARCHIVE = `${WORK_DIR}/tmp/ffmpeg-linux.zip`;
const PROGRAM = `${WORK_DIR}/ffmpeg/bin/ffmpeg`;
const GRANTS = ["ffmpeg/bin/ffmpeg", "ffmpeg/bin/ffprobe", "ffmpeg/bin/ffplay"];
const FLOW_COMMANDS = new Set([
  "check_tauri_update",
  "install_and_relaunch_update",
  "check_libs_update",
  "download_file",
  "stop_ffmpeg",
  "unzip_file",
  "grant_permission",
  "shell:fs.remove",
  "shell:opener.open_url",
  "shell:dialog.message",
]);

const noUpdate = () => ({ should_update: false, version: null, date: null, body: null, force_update: false });
const offered = () => ({
  should_update: true,
  version: "1.8.0",
  date: "2026-01-02 3:04:05.0 +00:00:00",
  body: '{"force_update":true}\n---\nFaster renders.\n<b>bold</b>',
  force_update: true,
});
const list = (libs: unknown[], code = 20000) => ({ code, data: { platform: "linux", libs } });
const ffmpegEntry = (version = "7.1", downloadUrl = URL) => ({ name: "ffmpeg", version, downloadUrl });

describe("update flow", () => {
  let shell: FakeShell;
  let files: FakeFiles;
  let wrapper: ReturnType<typeof mountPage> | null;

  function prepare(osType = "linux") {
    shell = installFakeShell(osType);
    files = new FakeFiles(shell);
    shell.on("support_summary", () => ({ code: 20000, data: { byStatus: { replied: 0 } } }));
    shell.on("check_tauri_update", noUpdate);
    shell.on("check_libs_update", () => list([ffmpegEntry()]));
    shell.on("download_file", ({ path }) => {
      files.file(path as string, "zip");
      return null;
    });
    shell.on("stop_ffmpeg", () => null);
    shell.on("unzip_file", () => {
      files.folder(`${WORK_DIR}/ffmpeg`).folder(`${WORK_DIR}/ffmpeg/bin`).file(PROGRAM, "elf");
      return null;
    });
    shell.on("grant_permission", () => null);
    shell.on("shell:dialog.message", () => true);
    shell.on("shell:opener.open_url", () => null);
  }

  async function mountBar() {
    wrapper = mountPage(TitleBar);
    await settle();
  }

  // Lets the flow run to its end, the pause before the extraction included.
  async function finish() {
    await advance(1000);
    await settle();
  }

  const flowCalls = () =>
    shell.calls.filter((call) => FLOW_COMMANDS.has(call.cmd)).map((call) => [call.cmd, call.args]);
  const messages = () => shell.argsOf("shell:dialog.message").map((args) => `${args.title}: ${args.message}`);
  const dialogOpen = (selector: string) => (wrapper!.find(selector).element as HTMLDialogElement).open;

  beforeEach(() => {
    installDialogElement();
    localStorage.clear();
    sessionStorage.clear();
    i18n.global.locale.value = "en";
    vi.useFakeTimers({ now: NOW });
    vi.spyOn(console, "info").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    wrapper = null;
  });
  afterEach(() => {
    wrapper?.unmount();
    vi.useRealTimers();
  });

  it("installs the helper programs on the first start: download, stop, pause, extract, grant", async () => {
    prepare();
    await mountBar();
    expect(dialogOpen("[data-download-dialog]")).toBe(true);
    expect(wrapper!.find("[data-download-heading]").text()).toBe("Unzipping ffmpeg.zip");
    expect(shell.commands()).not.toContain("unzip_file");
    await advance(999);
    expect(shell.commands()).not.toContain("unzip_file");
    await finish();
    expect(flowCalls()).toEqual([
      ["check_tauri_update", {}],
      ["check_libs_update", {}],
      ["download_file", { url: `${URL}?t=${NOW}`, path: ARCHIVE }],
      ["stop_ffmpeg", {}],
      ["unzip_file", { zipPath: ARCHIVE, destDir: WORK_DIR }],
      ...GRANTS.map((path) => ["grant_permission", { path }]),
    ]);
    expect(localStorage.getItem("ffmpeg")).toBe("7.1");
    expect(sessionStorage.getItem("hasCheckedUpdate")).toBe("true");
    expect(dialogOpen("[data-download-dialog]")).toBe(false);
    expect(console.info).toHaveBeenCalledWith("check_file_update: ffmpeg localversion: 0 remoteVersion: 7.1");
    expect(console.info).toHaveBeenCalledWith(`downloading ffmpeg from ${URL} to ${ARCHIVE}`);
  });

  it("downloads and installs as the archive, the remembered version and the program decide", async () => {
    type Case = {
      name: string;
      archive?: boolean;
      program?: boolean;
      stored?: string;
      entries?: unknown[];
      download?: () => unknown;
      unzip?: () => unknown;
      commands: string[];
      stored_after: string | null;
      messages?: string[];
      archive_after: boolean;
    };
    const cases: Case[] = [
      {
        name: "all current",
        archive: true,
        program: true,
        stored: "7.1",
        commands: [],
        stored_after: "7.1",
        archive_after: true,
      },
      {
        name: "quoted remembered version",
        archive: true,
        program: true,
        stored: '"7.1"',
        commands: [],
        stored_after: "7.1",
        archive_after: true,
      },
      {
        name: "program deleted, archive at hand",
        archive: true,
        stored: "7.1",
        commands: ["stop_ffmpeg", "unzip_file", "grant_permission", "grant_permission", "grant_permission"],
        stored_after: "7.1",
        archive_after: true,
      },
      {
        name: "newer version listed",
        archive: true,
        program: true,
        stored: "6.0",
        commands: ["download_file", "stop_ffmpeg", "unzip_file", "grant_permission", "grant_permission", "grant_permission"],
        stored_after: "7.1",
        archive_after: true,
      },
      {
        name: "archive gone, program present",
        program: true,
        stored: "7.1",
        commands: ["download_file", "stop_ffmpeg", "unzip_file", "grant_permission", "grant_permission", "grant_permission"],
        stored_after: "7.1",
        archive_after: true,
      },
      {
        name: "download fails",
        stored: "6.0",
        download: () => Promise.reject("Failed to download https://dl: HTTP 404"),
        commands: ["download_file", "shell:dialog.message"],
        stored_after: null,
        messages: ["Error: Download Error: Failed to download https://dl: HTTP 404"],
        archive_after: false,
      },
      {
        name: "extraction fails",
        stored: "6.0",
        unzip: () => Promise.reject("invalid Zip archive"),
        commands: ["download_file", "stop_ffmpeg", "unzip_file", "shell:fs.remove", "shell:dialog.message"],
        stored_after: null,
        messages: ["Error: Install Error: invalid Zip archive"],
        archive_after: false,
      },
      {
        name: "plain http address",
        stored: "6.0",
        entries: [ffmpegEntry("7.1", "http://dl.example.test/ffmpeg.zip")],
        commands: ["shell:dialog.message"],
        stored_after: null,
        messages: ["Error: Download Error: http://dl.example.test/ffmpeg.zip does not use https"],
        archive_after: false,
      },
      {
        name: "address ends in a slash",
        stored: "7.1",
        program: true,
        entries: [ffmpegEntry("7.1", "https://dl.example.test/libs/")],
        commands: ["shell:dialog.message"],
        stored_after: null,
        messages: ['Error: Download Error: the archive name "" is not a file name'],
        archive_after: false,
      },
      {
        name: "other packages only",
        stored: "6.0",
        entries: [{ name: "ffprobe", version: "7.1", downloadUrl: URL }, { name: "FFmpeg", version: "7.1", downloadUrl: URL }],
        commands: [],
        stored_after: "6.0",
        archive_after: false,
      },
    ];
    for (const c of cases) {
      prepare();
      if (c.archive) files.folder(`${WORK_DIR}/tmp`).file(ARCHIVE, "zip");
      if (c.program) files.folder(`${WORK_DIR}/ffmpeg`).folder(`${WORK_DIR}/ffmpeg/bin`).file(PROGRAM, "elf");
      if (c.stored) localStorage.setItem("ffmpeg", c.stored);
      if (c.entries) shell.on("check_libs_update", () => list(c.entries!));
      if (c.download) shell.on("download_file", c.download);
      if (c.unzip) shell.on("unzip_file", c.unzip);
      await mountBar();
      await finish();
      const commands = flowCalls().map(([cmd]) => cmd).slice(2);
      expect(commands, c.name).toEqual(c.commands);
      expect(localStorage.getItem("ffmpeg"), c.name).toBe(c.stored_after);
      expect(messages(), c.name).toEqual(c.messages ?? []);
      expect(files.entries.has(ARCHIVE), c.name).toBe(c.archive_after);
      expect(sessionStorage.getItem("hasCheckedUpdate"), c.name).toBe("true");
      expect(dialogOpen("[data-download-dialog]"), c.name).toBe(false);
      wrapper!.unmount();
      wrapper = null;
      localStorage.clear();
      sessionStorage.clear();
    }
  }, LONG_TEST_MS);

  it("installs nothing while a batch or a preview runs, tells so, and installs at a check after its end", async () => {
    const cases: [string, (gate: RunGate) => void][] = [
      ["running", () => {}],
      ["stopped, still winding down", (gate) => void gate.stop(async () => null)],
    ];
    for (const [name, after] of cases) {
      prepare();
      const gate = new RunGate(() => {});
      const run = gate.begin()!;
      after(gate);
      await mountBar();
      await finish();
      expect(flowCalls().map(([cmd]) => cmd).slice(2), name).toEqual(["download_file", "shell:dialog.message"]);
      expect(messages(), name).toEqual([
        "Error: Install Error: videos are being made; click the version number to install once they are done",
      ]);
      expect(localStorage.getItem("ffmpeg"), name).toBeNull();
      expect(files.entries.has(ARCHIVE), name).toBe(true);
      expect(dialogOpen("[data-download-dialog]"), name).toBe(false);

      gate.end(run);
      shell.calls.length = 0;
      await wrapper!.find("[data-version]").trigger("click");
      await finish();
      expect(flowCalls().map(([cmd]) => cmd).slice(2), name).toEqual([
        "download_file",
        "stop_ffmpeg",
        "unzip_file",
        ...GRANTS.map(() => "grant_permission"),
      ]);
      expect(localStorage.getItem("ffmpeg"), name).toBe("7.1");
      wrapper!.unmount();
      wrapper = null;
      localStorage.clear();
      sessionStorage.clear();
    }
  }, LONG_TEST_MS);

  it("keeps the session flag unset when the list is not accepted, and checks again at the next mount", async () => {
    const cases: [string, () => unknown, string][] = [
      ["refused list", () => ({ code: 50000, message: "busy" }), "Error: Failed to check for updates"],
      ["failed call", () => Promise.reject("Failed to call client API"), "Error: Check Update Error"],
    ];
    for (const [name, reply, message] of cases) {
      prepare();
      shell.on("check_libs_update", reply);
      await mountBar();
      await finish();
      expect(messages(), name).toEqual([message]);
      expect(shell.commands(), name).not.toContain("download_file");
      expect(sessionStorage.getItem("hasCheckedUpdate"), name).toBeNull();
      expect(dialogOpen("[data-download-dialog]"), name).toBe(false);
      wrapper!.unmount();
      shell.on("check_libs_update", () => list([]));
      await mountBar();
      expect(shell.argsOf("check_libs_update"), name).toHaveLength(2);
      expect(sessionStorage.getItem("hasCheckedUpdate"), name).toBe("true");
      wrapper!.unmount();
      wrapper = null;
      sessionStorage.clear();
    }
  }, LONG_TEST_MS);

  it("skips the check at mount once a list was processed, but a click on the version runs it", async () => {
    prepare();
    sessionStorage.setItem("hasCheckedUpdate", "true");
    await mountBar();
    expect(shell.commands()).not.toContain("check_tauri_update");
    await wrapper!.find("[data-version]").trigger("click");
    await finish();
    expect(shell.argsOf("check_libs_update")).toHaveLength(1);
    expect(localStorage.getItem("ffmpeg")).toBe("7.1");
  });

  it("offers an application update; on Linux yes opens the download page, no goes on, and both check the list", async () => {
    const cases: [string, string, string | null][] = [
      ["confirm", "en", "https://service.zephyr-cast.test/download"],
      ["confirm", "zh-CN", "https://service.zephyr-cast.test/zh/download"],
      ["cancel", "en", null],
      ["close", "en", null],
      ["backdrop", "en", null],
      ["escape", "en", null],
    ];
    for (const [how, locale, opened] of cases) {
      prepare();
      localStorage.setItem("locale", locale);
      await setLocale(storedLocale());
      shell.on("check_tauri_update", offered);
      shell.on("check_libs_update", () => list([]));
      await mountBar();
      const name = `${how} ${locale}`;
      expect(dialogOpen("[data-update-dialog]"), name).toBe(true);
      expect(dialogOpen("[data-download-dialog]"), name).toBe(false);
      expect(wrapper!.find("[data-version]").classes(), name).toContain("text-error-legible");
      expect(wrapper!.find("[data-update-current]").text()).toBe("v1.7.2");
      expect(wrapper!.find("[data-update-new]").text()).toBe("v1.8.0");
      expect(wrapper!.find("[data-update-notes]").text()).toBe("Faster renders.\n<b>bold</b>");
      expect(wrapper!.find("[data-update-notes] b").exists()).toBe(false);
      expect(shell.commands(), name).not.toContain("check_libs_update");
      const dialog = wrapper!.find("[data-update-dialog]");
      if (how === "escape") dialog.element.dispatchEvent(new Event("cancel", { cancelable: true }));
      else await wrapper!.find(`[data-update-${how}]`).trigger("click");
      await finish();
      expect(dialogOpen("[data-update-dialog]"), name).toBe(false);
      expect(shell.argsOf("shell:opener.open_url"), name).toEqual(opened ? [{ url: opened }] : []);
      expect(shell.commands(), name).not.toContain("install_and_relaunch_update");
      expect(shell.argsOf("check_libs_update"), name).toHaveLength(1);
      expect(sessionStorage.getItem("hasCheckedUpdate"), name).toBe("true");
      wrapper!.unmount();
      wrapper = null;
      sessionStorage.clear();
    }
  }, LONG_TEST_MS);

  it("on Windows installs an accepted update and stops there when the install answers", async () => {
    const cases: [string, () => unknown, number][] = [
      ["install returns", () => null, 0],
      ["install fails", () => Promise.reject("signature mismatch"), 1],
    ];
    for (const [name, install, listChecks] of cases) {
      prepare("windows");
      shell.on("check_tauri_update", offered);
      shell.on("check_libs_update", () => list([]));
      shell.on("install_and_relaunch_update", install);
      await mountBar();
      expect(wrapper!.find("[data-update-info]").exists(), name).toBe(false);
      expect(wrapper!.find("[data-update-confirm]").text(), name).toBe("Confirm");
      await wrapper!.find("[data-update-confirm]").trigger("click");
      await finish();
      expect(shell.argsOf("install_and_relaunch_update"), name).toHaveLength(1);
      expect(shell.argsOf("check_libs_update"), name).toHaveLength(listChecks);
      wrapper!.unmount();
      wrapper = null;
      sessionStorage.clear();
    }
  }, LONG_TEST_MS);

  it("goes on with the list when the application check fails, leaving the label as it was", async () => {
    prepare();
    shell.on("check_tauri_update", () => Promise.reject("no update endpoint is configured"));
    await mountBar();
    await finish();
    expect(console.warn).toHaveBeenCalledWith("Application update check skipped:", "no update endpoint is configured");
    expect(wrapper!.find("[data-version]").classes()).toContain("text-info-legible");
    expect(localStorage.getItem("ffmpeg")).toBe("7.1");
  });

  it("ends the check and closes the dialog when the work folder cannot be prepared", async () => {
    prepare();
    shell.on("shell:fs.mkdir", () => Promise.reject("Permission denied"));
    await mountBar();
    await finish();
    expect(shell.commands()).not.toContain("download_file");
    expect(dialogOpen("[data-download-dialog]")).toBe(false);
    expect(sessionStorage.getItem("hasCheckedUpdate")).toBeNull();
    expect(shell.commands()).toContain("support_summary");
  });

  it("shows the download's progress from its events and clears it when it finishes", async () => {
    prepare();
    let download: Deferred<null> | null = null;
    shell.on("download_file", () => {
      download = deferred<null>();
      return download.promise;
    });
    await mountBar();
    const dialog = () => wrapper!.find("[data-download-dialog]");
    expect(dialog().find("[data-download-heading]").text()).toBe("Checking ffmpeg update...");
    expect(dialog().find("progress").attributes("value")).toBeUndefined();
    expect(dialog().find("[data-download-sizes]").exists()).toBe(false);
    shell.deliver("DOWNLOAD_PROGRESS", { filesize: 3 * 1048576, transfered: 1572864, transfer_rate: 2560, percentage: 50 });
    await settle();
    expect(dialog().find("progress").attributes()).toMatchObject({ value: "1572864", max: "3145728" });
    expect(dialog().find("[data-download-sizes]").text()).toBe("1.50Mb / 3.00Mb");
    expect(dialog().find("[data-download-rate]").text()).toBe("Transfer Rate: 2.50 KB/s");
    expect(dialog().find("[data-download-percentage]").text()).toBe("Percentage: 50 %");
    shell.deliver("DOWNLOAD_FINISHED", { filesize: 3145728, transfered: 3145728, transfer_rate: 2560, percentage: 100 });
    await settle();
    expect(console.info).toHaveBeenCalledWith("download finished");
    expect(dialog().find("progress").attributes("value")).toBeUndefined();
    expect(dialog().find("[data-download-rate]").exists()).toBe(false);
    files.file(ARCHIVE, "zip");
    download!.resolve(null);
    await finish();
    expect(dialogOpen("[data-download-dialog]")).toBe(false);
    expect(localStorage.getItem("ffmpeg")).toBe("7.1");
  });

  it("starts the next check without the figures of a download that failed", async () => {
    prepare();
    let download = deferred<null>();
    shell.on("download_file", () => download.promise);
    await mountBar();
    shell.deliver("DOWNLOAD_PROGRESS", { filesize: 1000, transfered: 400, transfer_rate: 2048, percentage: 40 });
    await settle();
    download.reject("Failed to download: connection reset");
    await finish();
    expect(messages()).toEqual(["Error: Download Error: Failed to download: connection reset"]);
    download = deferred<null>();
    await wrapper!.find("[data-version]").trigger("click");
    await settle();
    const dialog = wrapper!.find("[data-download-dialog]");
    expect(dialog.find("[data-download-heading]").text()).toBe("Checking ffmpeg update...");
    expect(dialog.find("progress").attributes("value")).toBeUndefined();
    expect(dialog.find("[data-download-percentage]").exists()).toBe(false);
  });

  it("keeps the query of a listed address and appends the time after it", async () => {
    prepare();
    const withQuery = "https://dl.example.test/get/ffmpeg.zip?v=7";
    shell.on("check_libs_update", () => list([ffmpegEntry("7.1", withQuery)]));
    await mountBar();
    await finish();
    expect(shell.argsOf("download_file")).toEqual([{ url: `${withQuery}?t=${NOW}`, path: `${WORK_DIR}/tmp/ffmpeg.zip?v=7` }]);
  });
});

describe("UpdateDialog", () => {
  it("shows the notes after a JSON head alone and anything else whole", () => {
    const cases: [string, string][] = [
      ["", ""],
      ['{"force_update":false}\n---\nLine one\nLine two', "Line one\nLine two"],
      ["  []  \n---\n  notes  ", "notes"],
      ["not json\n---\nnotes", "not json\n---\nnotes"],
      ['{}\n---\none\n---\ntwo', '{}\n---\none\n---\ntwo'],
      ["plain notes", "plain notes"],
    ];
    for (const [body, shown] of cases) {
      const wrapper = mount(UpdateDialog, { props: { updateBody: body }, global: { plugins: [i18n], stubs: ["font-awesome-icon"] } });
      const notes = wrapper.find("[data-update-notes]");
      expect(notes.exists() ? notes.element.textContent : "", JSON.stringify(body)).toBe(shown);
      wrapper.unmount();
    }
  });

  it("answers once per opening", async () => {
    installDialogElement();
    installFakeShell();
    const wrapper = mountPage(UpdateDialog);
    const vm = wrapper.vm as unknown as { show(): void; handleConfirm(): void; handleCancel(): void };
    vm.show();
    vm.handleConfirm();
    vm.handleCancel();
    expect(wrapper.emitted("confirm")).toHaveLength(1);
    expect(wrapper.emitted("cancel")).toBeUndefined();
    vm.show();
    vm.handleCancel();
    expect(wrapper.emitted("cancel")).toHaveLength(1);
    wrapper.unmount();
  });
});

describe("downloadPageUrl", () => {
  it("puts the language in front of /download unless it is English", () => {
    expect(["en", "zh-CN", "pt", "uk"].map(downloadPageUrl)).toEqual([
      "https://service.zephyr-cast.test/download",
      "https://service.zephyr-cast.test/zh/download",
      "https://service.zephyr-cast.test/pt/download",
      "https://service.zephyr-cast.test/uk/download",
    ]);
  });
});
