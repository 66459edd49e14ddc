// File names of source videos: their kinds by extension and the cleaning of imported names.

export const VIDEO_EXTENSIONS: readonly string[] = ["mp4", "mkv", "webm", "avi", "mov", "flv"];

// The text after the last ".", lower-cased; a name without "." counts whole.
export function extensionOf(name: string): string {
  return name.slice(name.lastIndexOf(".") + 1).toLowerCase();
}

export function hasExtension(name: string, extensions: readonly string[]): boolean {
  return extensions.includes(extensionOf(name));
}

// Emoticons, pictographs, transport symbols, supplemental pictographs, miscellaneous symbols
// and dingbats, removed as whole characters.
const EMOJI = /[\u{1F600}-\u{1F64F}\u{1F300}-\u{1F5FF}\u{1F680}-\u{1F6FF}\u{1F900}-\u{1F9FF}\u{2600}-\u{26FF}\u{2700}-\u{27BF}]/gu;

const MAX_UNITS = 50;
const KEPT_UNITS = 25;

const isHighSurrogate = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;
const isLowSurrogate = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff;

// A long name keeps its first and last 25 UTF-16 units around "...", never half a character.
function shorten(name: string): string {
  if (name.length <= MAX_UNITS) return name;
  let head = name.slice(0, KEPT_UNITS);
  if (isHighSurrogate(head.charCodeAt(head.length - 1))) head = head.slice(0, -1);
  let tail = name.slice(-KEPT_UNITS);
  if (isLowSurrogate(tail.charCodeAt(0))) tail = tail.slice(1);
  return `${head}...${tail}`;
}

export function cleanFileName(name: string): string {
  return shorten(name.replaceAll(" ", "_").replace(EMOJI, ""));
}
