// The back end's update, helper-program list and download commands, and the download events.
import { listen, type EventHandler, type Unlisten } from "./event";
import { invoke } from "./transport";

export interface UpdateInfo {
  should_update: boolean;
  version?: string | null;
  date?: string | null;
  body?: string | null;
  force_update?: boolean;
}

export interface LibInfo {
  name: string;
  version: string;
  downloadUrl: string;
}

export interface CheckLibsResponse {
  code: number;
  data?: { platform?: string; libs?: LibInfo[] | null } | null;
}

export interface DownloadProgress {
  filesize: number;
  transfered: number;
  transfer_rate: number;
  percentage: number;
}

export function checkTauriUpdate(): Promise<UpdateInfo> {
  return invoke("check_tauri_update");
}

// Answers only when the install step returns instead of restarting the program.
export function installAndRelaunchUpdate(): Promise<null> {
  return invoke("install_and_relaunch_update");
}

export function checkLibsUpdate(): Promise<CheckLibsResponse> {
  return invoke("check_libs_update");
}

export function downloadFile(url: string, path: string): Promise<null> {
  return invoke("download_file", { url, path });
}

export function onDownloadProgress(handler: EventHandler<DownloadProgress>): Promise<Unlisten> {
  return listen("DOWNLOAD_PROGRESS", handler);
}

export function onDownloadFinished(handler: EventHandler<DownloadProgress>): Promise<Unlisten> {
  return listen("DOWNLOAD_FINISHED", handler);
}
