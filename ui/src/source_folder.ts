// The folder of imported videos below the work folder: the folder is the list.
import { cleanFileName } from "./video_files";
import { probeVideoFile, type SourceVideo, type VideoFile } from "./source_video";
import { copyFile, pathExists, readDir, removeFile, type DirEntry } from "./shell/fs";
import { assetUrl } from "./shell/asset";
import { appDataDir, joinPath } from "./shell/path";
import { readSession, writeSession } from "./storage";

export const SOURCE_FOLDER = "SrcVideos";

export async function sourceFolder(): Promise<string> {
  return joinPath(await appDataDir(), SOURCE_FOLDER);
}

// The hidden name under which the shell stages a copy until it is whole: "." + the target's
// name + "." + 16 hex digits + ".part", then the target's extension when it has one.
const STAGED_COPY = /^\..+\.[0-9a-f]{16}\.part(\.[^.]{0,15})?$/;

function isStagedCopy(name: string): boolean {
  return STAGED_COPY.test(name);
}

// Renames a file to its cleaned name by copy and removal. A name that cleans to nothing, a
// folder, and a cleaned name another file already has keep the name they have.
async function cleanEntry(folder: string, entry: DirEntry): Promise<VideoFile> {
  const file = { name: entry.name, path: joinPath(folder, entry.name) };
  const cleaned = cleanFileName(entry.name);
  if (cleaned === entry.name || cleaned === "" || !entry.isFile) return file;
  const target = joinPath(folder, cleaned);
  if (await pathExists(target)) {
    console.warn("Kept the name of", file.path, "because", target, "exists");
    return file;
  }
  await copyFile(file.path, target);
  await removeFile(file.path);
  return { name: cleaned, path: target };
}

// The row of a file copied in under `name`: the load renames it to its cleaned name unless it
// keeps its own (see cleanEntry).
export function importedRow(rows: readonly SourceVideo[], name: string): SourceVideo | undefined {
  return rows.find((row) => row.name === name) ?? rows.find((row) => row.name === cleanFileName(name));
}

// The records of the last reading, kept in the page's session with what the listing told of
// each file then: a record stands for its file while the size and modification time match.
const KEPT_RECORDS = "sourceRecords";

interface KeptRecord {
  record: SourceVideo;
  size?: number;
  modified?: number;
}

function keptRecords(): Map<string, KeptRecord> {
  try {
    const kept = JSON.parse(readSession(KEPT_RECORDS) ?? "[]") as KeptRecord[];
    return new Map(kept.map((entry) => [entry.record.path, entry]));
  } catch {
    return new Map();
  }
}

function keepRecords(kept: KeptRecord[]): void {
  try {
    writeSession(KEPT_RECORDS, JSON.stringify(kept));
  } catch (err) {
    console.warn("Cannot keep the source records:", err);
  }
}

function unchanged(kept: KeptRecord | undefined, entry: DirEntry): kept is KeptRecord {
  return kept?.size !== undefined && kept.modified !== undefined && kept.size === entry.size && kept.modified === entry.modified;
}

// Cleans and inspects every entry in listing order, one at a time, handing each record over
// as soon as the next inspection is asked for, so that its row is drawn while that one runs.
// With `reuse` (the first reading of a page loaded again) the records of the last reading
// stand for their unchanged files, which are not inspected again. The first failing listing,
// copy or removal ends the reading.
export async function readSourceFolder(add: (video: SourceVideo) => void, reuse = false): Promise<void> {
  const folder = await sourceFolder();
  const kept = reuse ? keptRecords() : new Map<string, KeptRecord>();
  const records: KeptRecord[] = [];
  const hand = (read: KeptRecord) => {
    records.push(read);
    add(read.record);
  };
  let inspected: KeptRecord | null = null;
  try {
    for (const entry of await readDir(folder)) {
      if (!entry.name || isStagedCopy(entry.name)) continue;
      const file = await cleanEntry(folder, entry);
      const known = kept.get(file.path);
      const next = unchanged(known, entry)
        ? Promise.resolve({ ...known.record, url: assetUrl(known.record.path) })
        : probeVideoFile(file);
      if (inspected) hand(inspected);
      inspected = { record: await next, size: entry.size, modified: entry.modified };
    }
  } finally {
    if (inspected) hand(inspected);
    keepRecords(records);
  }
}

// The import's progress for file i of n: (i - 0.5) / n rounded half up to hundredths, in
// whole numbers so that no binary fraction decides the rounding.
export function importProgress(i: number, n: number): number {
  return Math.floor(((2 * i - 1) * 100 + n) / (2 * n)) / 100;
}
