// The program's small file commands that the page calls.
import { invoke } from "./transport";

export function checkFileExists(path: string): Promise<boolean> {
  return invoke("check_file_exists", { path });
}

export function openDir(path: string): Promise<null> {
  return invoke("open_dir", { path });
}
