// Durations, positions and sizes as the page shows them.

const two = (n: number) => String(n).padStart(2, "0");

// The clock time that many seconds after midnight: whole days and fractions dropped.
export function clockText(seconds: number): string {
  const whole = Math.floor(seconds) % 86400;
  return `${two(Math.floor(whole / 3600))}:${two(Math.floor((whole % 3600) / 60))}:${two(whole % 60)}`;
}

// Minutes within the hour and seconds.
export function minuteText(seconds: number | undefined): string {
  const whole = Math.floor(Number.isFinite(seconds) ? (seconds as number) : 0) % 3600;
  return `${two(Math.floor(whole / 60))}:${two(whole % 60)}`;
}

function numberOf(text: unknown): number | null {
  if (text === undefined || text === null || text === "") return null;
  const value = Number(text);
  return Number.isFinite(value) ? value : null;
}

// A duration of the inspection tool (decimal text of seconds); empty when it is unknown: none,
// not a number ("N/A") or negative.
export function durationText(duration: unknown): string {
  const seconds = numberOf(duration);
  return seconds === null || seconds < 0 ? "" : clockText(seconds);
}

// A size of the inspection tool (decimal text of bytes) in MB with two decimals.
export function sizeText(size: unknown): string {
  const bytes = numberOf(size);
  return bytes === null ? "" : `${(bytes / 1048576).toFixed(2)}MB`;
}

// A time of the support service in the system's date and time format; empty when it is none.
// A text of digits only counts milliseconds since 1970; anything else goes to the date parser.
export function dateTimeText(value: unknown): string {
  if (value === undefined || value === null || value === "") return "";
  const date = typeof value === "string" && /^\d+$/.test(value) ? new Date(Number(value)) : new Date(value as string);
  return Number.isNaN(date.getTime()) ? "" : date.toLocaleString();
}
