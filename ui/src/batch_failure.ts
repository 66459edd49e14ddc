// What a failed job tells the user.
import type { FFmpegResult } from "./shell/engine";

export interface BatchFailure {
  video: string;
  reason: string;
  details: string;
}

const DETAIL_LINES = 40;
const CONVERSION_FAILED = /^conversion failed!?$/i;

function meaningfulLines(stderr: string | undefined): string[] {
  return (stderr ?? "")
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== "");
}

// The last meaningful line of the error output; ffmpeg's closing "Conversion failed!" says
// nothing about the cause.
export function failureReason(lines: readonly string[], code: number): string {
  for (let i = lines.length - 1; i >= 0; i--) {
    if (!CONVERSION_FAILED.test(lines[i])) return lines[i];
  }
  return `FFmpeg exit code ${code}`;
}

export function describeFailure(fileName: string, outputPath: string, result: FFmpegResult): BatchFailure {
  const lines = meaningfulLines(result.stderr);
  const details = [
    `Output: ${outputPath}`,
    `Encoder: ${result.encoder}`,
    `Exit code: ${result.code}`,
    "",
    ...lines.slice(-DETAIL_LINES),
  ];
  return { video: fileName, reason: failureReason(lines, result.code), details: details.join("\n") };
}

// A job whose existence check or engine call failed.
export function describeCallFailure(fileName: string, outputPath: string | null, error: string): BatchFailure {
  return {
    video: fileName,
    reason: error,
    details: outputPath === null ? error : `Output: ${outputPath}\n\n${error}`,
  };
}
