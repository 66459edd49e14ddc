// Files dragged onto the window from outside: the shell takes such drags itself and reports
// them with the files' absolute paths.
import { listen, type EventHandler, type Unlisten } from "./event";

export interface DroppedPaths {
  paths: string[];
}

export function onFileDragOver(handler: EventHandler<DroppedPaths>): Promise<Unlisten> {
  return listen("zc://drag-over", handler);
}

export function onFileDrop(handler: EventHandler<DroppedPaths>): Promise<Unlisten> {
  return listen("zc://drag-drop", handler);
}

export function onFileDragLeave(handler: EventHandler): Promise<Unlisten> {
  return listen("zc://drag-leave", handler);
}
