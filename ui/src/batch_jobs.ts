// Expanding a selection into the jobs of a batch, and the batch's figures.
import type { SourceVideo } from "./source_video";

export const MAX_CONCURRENCY = 8;

export interface BatchJob {
  id: string;
  video: SourceVideo;
  index: number;
}

// A count of the option groups (a number or a text) by its leading whole part; anything
// that reads as no number, as 0 or below gives 1.
export function readCount(value: unknown): number {
  const n = Number.parseInt(String(value), 10);
  return Number.isNaN(n) ? 1 : Math.max(1, n);
}

// Video by video, all variants of the first selected video first.
export function buildJobs(videos: readonly SourceVideo[], outputCount: unknown, now = Date.now()): BatchJob[] {
  const variants = readCount(outputCount);
  return videos.flatMap((video, v) =>
    Array.from({ length: variants }, (_, i) => {
      const position = v * variants + i;
      return { id: `${now}-${position}`, video, index: i + 1 };
    }),
  );
}

export function workerCount(concurrency: unknown, total: number): number {
  return Math.min(readCount(concurrency), MAX_CONCURRENCY, total);
}

// Finished jobs plus the fractions of the running ones, as a share of the whole batch.
export function batchProgress(finished: number, running: ReadonlyMap<string, number>, total: number): number {
  if (total === 0) return 0;
  let sum = 0;
  for (const fraction of running.values()) sum += fraction;
  return Math.min(1, (finished + sum) / total);
}
