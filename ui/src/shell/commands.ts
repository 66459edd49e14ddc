// The program's own commands that the page calls.
import { invoke } from "./transport";

export interface FrontendLogRecord {
  level: string;
  message: string;
}

export interface ServiceReply<T> {
  code: number;
  message?: string;
  data?: T;
}

export interface SupportSummary {
  byStatus?: { replied?: number | null };
}

export function writeFrontendLogs(records: FrontendLogRecord[]): Promise<null> {
  return invoke("write_frontend_logs", { records });
}

export function stopFfmpeg(): Promise<null> {
  return invoke("stop_ffmpeg");
}

export function supportSummary(): Promise<ServiceReply<SupportSummary>> {
  return invoke("support_summary");
}
