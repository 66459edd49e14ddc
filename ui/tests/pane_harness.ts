// The fake shell with a work folder, recorded page events and engine commands that answer
// when a test says so.
import { afterEach, beforeEach, vi } from "vitest";
import ActionPane from "../src/components/ActionPane.vue";
import type { FFmpegResult } from "../src/shell/engine";
import type { SourceVideo } from "../src/source_video";
import { installDialogElement } from "./dialog_fake";
import { deferred, FakeFiles, type Deferred } from "./fake_files";
import { installFakeShell, settle, type FakeShell } from "./fake_shell";
import { mountPage } from "./mount_page";

export interface RenderCall {
  requestData: Record<string, unknown>;
  jobId: string | null;
  batchToken: number | null;
  answer: Deferred<FFmpegResult>;
}

export const ok = (): FFmpegResult => ({ code: 0, stdout: "", stderr: "", encoder: "libx264", stopped: false });
export const stoppedAnswer = (code = 255): FFmpegResult => ({ code, stdout: "", stderr: "", encoder: "libx264", stopped: true });
export const failed = (stderr: string, code = 1): FFmpegResult => ({ code, stdout: "", stderr, encoder: "libx264", stopped: false });

export function sourceVideo(name: string): SourceVideo {
  return {
    name,
    path: `/data/zc/SrcVideos/${name}`,
    id: 1,
    corrupted: false,
    errorMessage: "",
    url: `http://127.0.0.1:9/token/${encodeURIComponent(`/data/zc/SrcVideos/${name}`)}`,
    format: { duration: "2.000000", size: "1000" },
    fps: 30,
    streams: [{ codec_type: "video", coded_width: 320, coded_height: 240 }],
  };
}

export type PaneWrapper = ReturnType<typeof mountPage>;

export class PaneHarness {
  readonly shell: FakeShell;
  readonly files: FakeFiles;
  readonly events: [string, unknown][] = [];
  readonly renders: RenderCall[] = [];
  batchToken = 1;
  mounted: PaneWrapper | null = null;

  constructor() {
    installDialogElement();
    this.shell = installFakeShell();
    this.files = new FakeFiles(this.shell);
    this.files.folder("/data/zc/SrcVideos").folder("/data/zc/OutputVideos");
    this.shell.on("shell:event.emit", ({ event, payload }) => {
      this.events.push([event as string, payload]);
      this.shell.deliver(event as string, payload);
      return null;
    });
    this.shell.on("ffmpeg_batch_token", () => this.batchToken);
    this.shell.on("stop_ffmpeg", () => {
      this.batchToken++;
      return null;
    });
    this.shell.on("execute_ffmpeg", (args) => {
      const answer = deferred<FFmpegResult>();
      this.renders.push({ ...(args as Omit<RenderCall, "answer">), answer });
      return answer.promise;
    });
    this.shell.on("detect_encoders", () => []);
    this.shell.on("open_dir", () => null);
    this.shell.on("shell:dialog.message", () => true);
    this.shell.on("probe_video", ({ filePath, fileName }) => ({
      name: fileName,
      path: filePath,
      corrupted: false,
      error_message: "",
      format: { duration: "1.000000", size: "500" },
      fps: 30,
      streams: [{ codec_type: "video" }],
    }));
  }

  async mountPane() {
    const wrapper = mountPage(ActionPane);
    this.mounted = wrapper;
    await settle();
    return wrapper;
  }

  async send(event: string, payload?: unknown): Promise<void> {
    this.shell.deliver(event, payload);
    await settle();
    // A selection makes the pane fetch its panels.
    await vi.dynamicImportSettled();
    await settle();
  }

  // The page events sent since the last call, without the options summaries.
  take(): [string, unknown][] {
    return this.events.splice(0).filter(([name]) => name !== "OPTIONS_UPDATE");
  }

  async answerAll(answer: () => FFmpegResult): Promise<void> {
    for (let i = 0; i < this.renders.length; i++) {
      this.renders[i].answer.resolve(answer());
      await settle();
    }
  }
}

// Each test of the suite gets a fresh harness (handed to `take`) over emptied storages,
// with the console kinds named silenced; the pane it mounted is unmounted after it.
export function freshPaneEachTest(take: (harness: PaneHarness) => void, silenced: ("info" | "warn" | "error")[]): void {
  let harness: PaneHarness;
  beforeEach(() => {
    localStorage.clear();
    sessionStorage.clear();
    for (const kind of silenced) vi.spyOn(console, kind).mockImplementation(() => {});
    harness = new PaneHarness();
    take(harness);
  });
  afterEach(() => harness.mounted?.unmount());
}
