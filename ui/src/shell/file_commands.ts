// The program's small file commands that the page calls.
import { invoke } from "./transport";

export function checkFileExists(path: string): Promise<boolean> {
  return invoke("check_file_exists", { path });
}

export function openDir(path: string): Promise<null> {
  return invoke("open_dir", { path });
}

// Extracts a zip archive into a folder; the entries carry their own folders.
export function unzipFile(zipPath: string, destDir: string): Promise<null> {
  return invoke("unzip_file", { zipPath, destDir });
}

// Makes a helper program below the work folder executable.
export function grantPermission(path: string): Promise<null> {
  return invoke("grant_permission", { path });
}
