// An in-memory work folder behind the fake shell's path, file-system and file commands.
import type { FakeShell } from "./fake_shell";

export const WORK_DIR = "/data/zc";

const parentOf = (path: string) => path.slice(0, path.lastIndexOf("/"));
const nameOf = (path: string) => path.slice(path.lastIndexOf("/") + 1);

export class FakeFiles {
  // Files with their contents and folders (null), in the order they were made.
  readonly entries = new Map<string, string | null>();
  // The files' modification times: each write ticks a clock; null for a file whose size and
  // time cannot be read.
  private readonly modified = new Map<string, number | null>();
  private clock = 0;

  constructor(shell: FakeShell) {
    this.folder(WORK_DIR);
    shell.on("shell:path.app_data_dir", () => WORK_DIR);
    shell.on("shell:fs.read_dir", ({ path }) => this.list(path as string));
    shell.on("shell:fs.copy_file", ({ from, to }) => {
      const content = this.entries.get(from as string);
      if (typeof content !== "string") throw `failed to copy ${from}: not a file`;
      this.file(to as string, content);
      return null;
    });
    shell.on("shell:fs.remove", ({ path }) => {
      if (!this.entries.delete(path as string)) throw `failed to remove ${path}: no such file or directory`;
      return null;
    });
    shell.on("shell:fs.exists", ({ path }) => this.entries.has(path as string));
    shell.on("shell:fs.mkdir", ({ path }) => {
      if (!this.entries.has(path as string)) this.folder(path as string);
      return null;
    });
    shell.on("check_file_exists", ({ path }) => this.entries.has(path as string));
  }

  file(path: string, content = "", modified: number | null = ++this.clock): this {
    this.entries.set(path, content);
    this.modified.set(path, modified);
    return this;
  }

  folder(path: string): this {
    this.entries.set(path, null);
    return this;
  }

  names(folder: string): string[] {
    return this.list(folder).map((entry) => entry.name);
  }

  list(folder: string) {
    if (this.entries.get(folder) !== null) throw `failed to read ${folder}: no such directory`;
    return [...this.entries]
      .filter(([path]) => parentOf(path) === folder)
      .map(([path, content]) => ({
        name: nameOf(path),
        isDirectory: content === null,
        isFile: content !== null,
        isSymlink: false,
        ...(content === null || this.modified.get(path) === null ? {} : { size: content.length, modified: this.modified.get(path) }),
      }));
  }
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
