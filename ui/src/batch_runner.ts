// Running the jobs of one batch with a bounded number at a time.
import { batchProgress, buildJobs, readCount, workerCount, type BatchJob } from "./batch_jobs";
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

// A batch and how far it has come, plain data that the page keeps while the batch runs, so
// that a page loaded again carries the batch on. Its jobs are those of buildJobs for its
// videos, count and creation time.
export interface BatchRecord {
  videos: SourceVideo[];
  outputCount: number;
  created: number;
  workers: number;
  outputDir: string;
  batchToken: number;
  next: number;
  finished: number;
  succeeded: number;
  failures: BatchFailure[];
  stopped: boolean;
  reserved: string[];
  // The running jobs by id, each with its output path once one was chosen.
  running: Record<string, string | null>;
}

export interface BatchServices {
  render(job: BatchJob, outputPath: string, batchToken: number): Promise<FFmpegResult>;
  // The answer of a job whose call went with an earlier page; null when the call never came.
  answerOf(jobId: string): Promise<FFmpegResult | null>;
  fileExists(path: string): Promise<boolean>;
  listenProgress(handler: (progress: FFmpegProgress) => void): Promise<() => void>;
  report(done: number, total: number, progress: number): void;
  // Told the record after each of its changes.
  keep(record: BatchRecord): void;
}

export function newBatchRecord(settings: BatchSettings, now = Date.now()): BatchRecord {
  const outputCount = readCount(settings.outputCount);
  const total = settings.videos.length * outputCount;
  return {
    videos: [...settings.videos],
    outputCount,
    created: now,
    workers: workerCount(settings.concurrency, total),
    outputDir: settings.outputDir,
    batchToken: settings.batchToken,
    next: 0,
    finished: 0,
    succeeded: 0,
    failures: [],
    stopped: false,
    reserved: [],
    running: {},
  };
}

export function runBatch(run: RunTicket, settings: BatchSettings, services: BatchServices): Promise<BatchOutcome> {
  return carryOnBatch(run, newBatchRecord(settings), services);
}

// Runs the batch of the record to its end: first the jobs it holds as running, each taking a
// worker, then the jobs left.
export async function carryOnBatch(run: RunTicket, record: BatchRecord, services: BatchServices): Promise<BatchOutcome> {
  const jobs = buildJobs(record.videos, record.outputCount, record.created);
  const total = jobs.length;
  const carried = jobs.filter((job) => job.id in record.running);
  const running = new Map<string, number>(carried.map((job) => [job.id, 0]));
  const reserved = new Set(record.reserved);

  const keep = () => {
    record.reserved = [...reserved];
    services.keep(record);
  };
  // After Stop no status is sent any more.
  const report = () => {
    if (run.active) services.report(record.finished, total, batchProgress(record.finished, running, total));
  };

  async function runJob(job: BatchJob, wasRunning: boolean): Promise<void> {
    const fileName = job.video.name;
    running.set(job.id, running.get(job.id) ?? 0);
    let outputPath = record.running[job.id] ?? null;
    try {
      // A job whose call went with an earlier page has its answer in the back end, unless the
      // call never reached it.
      const called = wasRunning && outputPath !== null;
      if (outputPath === null) {
        outputPath = await uniqueOutputPath(record.outputDir, outputBaseName(fileName, job.index), services.fileExists, reserved);
        record.running[job.id] = outputPath;
        keep();
      }
      const result =
        (called ? await services.answerOf(job.id) : null) ?? (await services.render(job, outputPath, record.batchToken));
      record.stopped ||= result.stopped === true;
      if (result.code === 0) record.succeeded++;
      else if (!result.stopped && run.active) record.failures.push(describeFailure(fileName, outputPath, result));
    } catch (err) {
      console.error("Error executing FFmpeg:", err);
      if (run.active) record.failures.push(describeCallFailure(fileName, outputPath, errorText(err)));
    } finally {
      running.delete(job.id);
      delete record.running[job.id];
      record.finished++;
      keep();
      report();
    }
  }

  // The workers share the next-job position: every job is taken once, in list order, and
  // none after Stop.
  async function worker(first?: BatchJob): Promise<void> {
    if (first) await runJob(first, true);
    while (run.active && record.next < total) {
      const job = jobs[record.next++];
      record.running[job.id] = null;
      keep();
      await runJob(job, false);
    }
  }

  const unlisten = await services.listenProgress(({ jobId, progress }) => {
    if (!running.has(jobId)) return;
    running.set(jobId, progress);
    report();
  });
  try {
    keep();
    report();
    await Promise.all(Array.from({ length: Math.max(record.workers, carried.length) }, (_, i) => worker(carried[i])));
  } finally {
    unlisten();
  }
  return { succeeded: record.succeeded, failures: record.failures, outputDir: record.outputDir, stopped: record.stopped };
}
