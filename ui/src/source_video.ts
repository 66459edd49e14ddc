// The page's record of one source video and its inspection by the back end.
import { errorText } from "./error_text";
import { assetUrl } from "./shell/asset";
import { probeVideo } from "./shell/engine";

export interface VideoFormat {
  duration?: string;
  size?: string;
  bit_rate?: string;
  tags?: Record<string, string>;
  [key: string]: unknown;
}

export interface SourceVideo {
  name: string;
  path: string;
  id: number;
  corrupted: boolean;
  errorMessage: string;
  url: string;
  format?: VideoFormat;
  fps?: number;
  streams?: Record<string, unknown>[];
  previewPath?: string;
}

export interface VideoFile {
  name: string;
  path: string;
}

// Never fails: a failed inspection gives a corrupted record.
export async function probeVideoFile(file: VideoFile): Promise<SourceVideo> {
  const video: SourceVideo = {
    name: file.name,
    path: file.path,
    id: Date.now() + Math.floor(Math.random() * 1000),
    corrupted: false,
    errorMessage: "",
    url: assetUrl(file.path),
  };
  try {
    const answer = await probeVideo(file.path, file.name);
    video.corrupted = answer.corrupted;
    video.errorMessage = answer.error_message || "";
    if (answer.format) video.format = answer.format as VideoFormat;
    if (answer.fps) video.fps = answer.fps;
    if (answer.streams) video.streams = answer.streams;
  } catch (err) {
    video.corrupted = true;
    video.errorMessage = errorText(err) || "Error probing video";
    console.error("Error loading video:", err);
  }
  return video;
}
