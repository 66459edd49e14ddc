// Whether the web view's player can be given a source. Its media stack refuses a source with a
// plain-text subtitle track (SubRip in Matroska, timed text in MP4), and several such refusals
// at once stall the whole page, so such a source is never given to a video element.
import type { SourceVideo } from "./source_video";

const PLAIN_TEXT_SUBTITLES = new Set(["subrip", "mov_text", "text"]);

export function webViewCanPlay(video: Pick<SourceVideo, "streams">): boolean {
  return !(video.streams ?? []).some(
    (stream) => stream.codec_type === "subtitle" && PLAIN_TEXT_SUBTITLES.has(String(stream.codec_name)),
  );
}
