// Files dragged onto the window from outside: the shell takes such drags itself and reports
// them with the files' absolute paths (those that are not UTF-8 refused, see LocalFiles).
import { listen, type EventHandler, type Unlisten } from "./event";
import type { LocalFiles } from "./local_files";

export function onFileDragOver(handler: EventHandler<LocalFiles>): Promise<Unlisten> {
  return listen("zc://drag-over", handler);
}

export function onFileDrop(handler: EventHandler<LocalFiles>): Promise<Unlisten> {
  return listen("zc://drag-drop", handler);
}

export function onFileDragLeave(handler: EventHandler): Promise<Unlisten> {
  return listen("zc://drag-leave", handler);
}
