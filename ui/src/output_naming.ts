// Free names for the outputs of a batch.
import { joinPath } from "./shell/path";

// The file name without its last extension, then "_" and the variant number.
export function outputBaseName(fileName: string, index: number): string {
  return `${fileName.replace(/\.[^./]+$/, "")}_${index}`;
}

// base.mp4, then "base (k).mp4" from k = 2: the first candidate that is neither reserved in
// this batch nor on disk. Every candidate asked about stays reserved, so two jobs never choose
// the same name even while both questions are outstanding.
export async function uniqueOutputPath(
  folder: string,
  base: string,
  exists: (path: string) => Promise<boolean>,
  reserved: Set<string> = new Set(),
): Promise<string> {
  for (let k = 1; ; k++) {
    const candidate = joinPath(folder, k === 1 ? `${base}.mp4` : `${base} (${k}).mp4`);
    if (reserved.has(candidate)) continue;
    reserved.add(candidate);
    if (!(await exists(candidate))) return candidate;
  }
}
