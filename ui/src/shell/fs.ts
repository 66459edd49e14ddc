// The shell's file-system service; paths that are not absolute are taken relative to the
// work folder.
import { invoke } from "./transport";

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
  // For a file, through links: its size in bytes and its modification time in milliseconds
  // since 1970; absent when they cannot be read.
  size?: number;
  modified?: number;
}

export function readDir(path: string): Promise<DirEntry[]> {
  return invoke("shell:fs.read_dir", { path });
}

// An existing target is replaced.
export function copyFile(from: string, to: string): Promise<null> {
  return invoke("shell:fs.copy_file", { from, to });
}

export function removeFile(path: string): Promise<null> {
  return invoke("shell:fs.remove", { path, recursive: false });
}

export function pathExists(path: string): Promise<boolean> {
  return invoke("shell:fs.exists", { path });
}

export function makeDir(path: string, recursive: boolean): Promise<null> {
  return invoke("shell:fs.mkdir", { path, recursive });
}
