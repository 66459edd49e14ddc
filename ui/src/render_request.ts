// One rendering request of a batch job or a preview, and its call of the engine.
import type { OptionGroup, OptionGroups } from "./option_groups";
import type { SourceVideo } from "./source_video";
import { executeFfmpegCommand, type FFmpegResult } from "./shell/engine";
import { readDir } from "./shell/fs";
import { joinPath } from "./shell/path";
import { VIDEO_EXTENSIONS, hasExtension } from "./video_files";

export const WATERMARK_EXTENSIONS: readonly string[] = ["png", "jpg", "jpeg", "gif", "mp4", "webm", "mov"];

export interface RenderJob {
  video: SourceVideo;
  isPreview?: boolean;
  outputPath: string;
  jobId?: string | null;
  batchToken?: number | null;
}

// A group whose flag names a folder from which each request takes one file at random.
interface FolderChoice {
  flag: string;
  folder: string;
  extensions: readonly string[];
  chosen: string;
  noneFound: string;
  listingFailed: string;
}

const CONCAT: FolderChoice = {
  flag: "enableConcat",
  folder: "concatVideoPath",
  extensions: VIDEO_EXTENSIONS,
  chosen: "Randomly selected concat video:",
  noneFound: "No video files found in the selected directory:",
  listingFailed: "Error reading directory:",
};

const WATERMARK: FolderChoice = {
  flag: "mediaWatermark",
  folder: "watermarkFile",
  extensions: WATERMARK_EXTENSIONS,
  chosen: "Randomly selected watermark:",
  noneFound: "No media files found in the selected watermark directory:",
  listingFailed: "Error processing watermark path:",
};

// A copy of the group with the folder replaced by one of its files; without a usable file
// the copy has the feature switched off.
async function withChosenFile(group: OptionGroup, choice: FolderChoice): Promise<OptionGroup> {
  const copy = { ...group };
  const folder = copy[choice.folder];
  if (!copy[choice.flag] || typeof folder !== "string" || folder === "") return copy;
  try {
    const names = (await readDir(folder)).map((entry) => entry.name).filter((name) => hasExtension(name, choice.extensions));
    if (names.length === 0) {
      console.warn(choice.noneFound, folder);
      copy[choice.flag] = false;
      return copy;
    }
    const path = joinPath(folder, names[Math.floor(Math.random() * names.length)]);
    console.info(choice.chosen, path);
    copy[choice.folder] = path;
  } catch (err) {
    console.error(choice.listingFailed, err);
    copy[choice.flag] = false;
  }
  return copy;
}

export async function buildRequestData(groups: OptionGroups, job: RenderJob): Promise<object> {
  const videoConcatOptions = await withChosenFile(groups.videoConcatOptions, CONCAT);
  const watermarkOptions = await withChosenFile(groups.watermarkOptions, WATERMARK);
  return {
    video: job.video,
    isPreview: job.isPreview ?? false,
    outputPath: job.outputPath,
    encoder: groups.outputOptions.encoder || "auto",
    options: {
      videoEffectsOptions: groups.videoEffectsOptions,
      videoSpeedOptions: groups.videoSpeedOptions,
      audioOptions: groups.audioOptions,
      scrollingTextOptions: groups.scrollingTextOptions,
      metadataOptions: groups.metadataOptions,
      videoConcatOptions,
      watermarkOptions,
      randomScalingOptions: groups.randomScalingOptions,
    },
  };
}

// The groups are read now, so a change made while a batch runs applies to later jobs.
export async function executeFFmpeg(groups: OptionGroups, job: RenderJob): Promise<FFmpegResult> {
  try {
    const requestData = await buildRequestData(groups, job);
    const answer = await executeFfmpegCommand(requestData, job.jobId ?? null, job.batchToken ?? null);
    console.info("FFmpeg execution result:", answer);
    return answer;
  } catch (err) {
    console.error("executeFFmpeg error:", err);
    throw err;
  }
}
