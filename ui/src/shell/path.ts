// The work folder and path texts. The shell answers the folder; joining and base names are
// plain text work on the separator of the shell's platform.
import { invoke, shellTransport } from "./transport";

export function appDataDir(): Promise<string> {
  return invoke("shell:path.app_data_dir");
}

function onWindows(): boolean {
  return shellTransport()?.osType === "windows";
}

function separator(): string {
  return onWindows() ? "\\" : "/";
}

function separators(): RegExp {
  return onWindows() ? /[\\/]+/ : /\/+/;
}

// Joins with one separator between parts; a root part stays a root.
export function joinPath(...parts: string[]): string {
  const edge = separators().source;
  const trailing = new RegExp(`${edge}$`);
  const leading = new RegExp(`^${edge}`);
  return parts.reduce((joined, part) => {
    if (joined === "") return part;
    return joined.replace(trailing, "") + separator() + part.replace(leading, "");
  }, "");
}

// The last part of a path, trailing separators ignored.
export function baseName(path: string): string {
  const parts = path.split(separators()).filter((part) => part !== "");
  return parts.length > 0 ? parts[parts.length - 1] : "";
}
