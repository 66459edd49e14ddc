// The selection of the source list: row positions without repeats, in the order selected.
import type { SourceVideo } from "./source_video";

export function toggledSelection(selection: readonly number[], position: number): number[] {
  return selection.includes(position) ? selection.filter((p) => p !== position) : [...selection, position];
}

// Every row that is not corrupted, in list order.
export function usablePositions(rows: readonly SourceVideo[]): number[] {
  return rows.flatMap((row, position) => (row.corrupted ? [] : [position]));
}

// The usable rows that stand for `videos`, found by path, in list order.
export function positionsOf(rows: readonly SourceVideo[], videos: readonly SourceVideo[]): number[] {
  const paths = new Set(videos.map((video) => video.path));
  return usablePositions(rows).filter((position) => paths.has(rows[position].path));
}

// After the row at `removed` is gone the same videos stay selected.
export function selectionAfterRemoval(selection: readonly number[], removed: number): number[] {
  return selection.filter((p) => p !== removed).map((p) => (p > removed ? p - 1 : p));
}

export function selectedInListOrder(rows: readonly SourceVideo[], selection: readonly number[]): SourceVideo[] {
  return [...selection]
    .sort((a, b) => a - b)
    .map((p) => rows[p])
    .filter((row) => row !== undefined);
}
