// The rendering engine's commands and its progress event.
import { listen, type EventHandler, type Unlisten } from "./event";
import { invoke } from "./transport";

export interface ProbeResult {
  name: string;
  path: string;
  corrupted: boolean;
  error_message?: string;
  format?: Record<string, unknown>;
  fps?: number;
  streams?: Record<string, unknown>[];
}

export interface FFmpegResult {
  code: number;
  stdout: string;
  stderr: string;
  encoder: string;
  stopped: boolean;
}

export interface FFmpegProgress {
  jobId: string;
  progress: number;
}

export function probeVideo(filePath: string, fileName: string): Promise<ProbeResult> {
  return invoke("probe_video", { filePath, fileName });
}

export function executeFfmpegCommand(
  requestData: object,
  jobId: string | null,
  batchToken: number | null,
): Promise<FFmpegResult> {
  return invoke("execute_ffmpeg", { requestData, jobId, batchToken });
}

// The answer of a batch job whose call was made by an earlier page: it comes when the job has
// ended; null when no such job was asked for.
export function ffmpegJobAnswer(jobId: string): Promise<FFmpegResult | null> {
  return invoke("ffmpeg_job_answer", { jobId });
}

export function ffmpegBatchToken(): Promise<number> {
  return invoke("ffmpeg_batch_token");
}

export function detectEncoders(): Promise<string[]> {
  return invoke("detect_encoders");
}

export function onFfmpegProgress(handler: EventHandler<FFmpegProgress>): Promise<Unlisten> {
  return listen("FFMPEG_PROGRESS", handler);
}
