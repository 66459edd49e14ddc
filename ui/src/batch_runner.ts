// Running the jobs of one batch with a bounded number at a time.
import { batchProgress, buildJobs, workerCount, type BatchJob } from "./batch_jobs";
import { describeCallFailure, describeFailure, type BatchFailure } from "./batch_failure";
import { errorText } from "./error_text";
import { outputBaseName, uniqueOutputPath } from "./output_naming";
import type { RunTicket } from "./run_gate";
import type { FFmpegProgress, FFmpegResult } from "./shell/engine";
import type { SourceVideo } from "./source_video";

export interface BatchOutcome {
  succeeded: number;
  failures: BatchFailure[];
  outputDir: string;
  // Some job answered that the back end stopped it, whoever asked for the stop.
  stopped: boolean;
}

// Fixed when the batch starts.
export interface BatchSettings {
  videos: readonly SourceVideo[];
  outputCount: unknown;
  concurrency: unknown;
  outputDir: string;
  batchToken: number;
}

export interface BatchServices {
  render(job: BatchJob, outputPath: string, batchToken: number): Promise<FFmpegResult>;
  fileExists(path: string): Promise<boolean>;
  listenProgress(handler: (progress: FFmpegProgress) => void): Promise<() => void>;
  report(done: number, total: number, progress: number): void;
}

export async function runBatch(run: RunTicket, settings: BatchSettings, services: BatchServices): Promise<BatchOutcome> {
  const jobs = buildJobs(settings.videos, settings.outputCount);
  const total = jobs.length;
  const running = new Map<string, number>();
  const reserved = new Set<string>();
  const failures: BatchFailure[] = [];
  let next = 0;
  let finished = 0;
  let succeeded = 0;
  let stopped = false;

  // After Stop no status is sent any more.
  const report = () => {
    if (run.active) services.report(finished, total, batchProgress(finished, running, total));
  };

  async function runJob(job: BatchJob): Promise<void> {
    const fileName = job.video.name;
    running.set(job.id, 0);
    let outputPath: string | null = null;
    try {
      outputPath = await uniqueOutputPath(settings.outputDir, outputBaseName(fileName, job.index), services.fileExists, reserved);
      const result = await services.render(job, outputPath, settings.batchToken);
      stopped ||= result.stopped === true;
      if (result.code === 0) succeeded++;
      else if (!result.stopped && run.active) failures.push(describeFailure(fileName, outputPath, result));
    } catch (err) {
      console.error("Error executing FFmpeg:", err);
      if (run.active) failures.push(describeCallFailure(fileName, outputPath, errorText(err)));
    } finally {
      running.delete(job.id);
      finished++;
      report();
    }
  }

  // The workers share the next-job position: every job is taken once, in list order, and
  // none after Stop.
  async function worker(): Promise<void> {
    while (run.active && next < total) await runJob(jobs[next++]);
  }

  const unlisten = await services.listenProgress(({ jobId, progress }) => {
    if (!running.has(jobId)) return;
    running.set(jobId, progress);
    report();
  });
  try {
    report();
    await Promise.all(Array.from({ length: workerCount(settings.concurrency, total) }, worker));
  } finally {
    unlisten();
  }
  return { succeeded, failures, outputDir: settings.outputDir, stopped };
}
