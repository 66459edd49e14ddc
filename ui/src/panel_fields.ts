// How a panel copies the group it is given into its own fields: per field, a fallback that
// replaces any falsy value, one that replaces only an absent value, or none (copied as given).
import type { OptionGroup } from "./option_groups";

export type Fallback = { falsy: unknown } | { missing: unknown } | "none";
export type FieldFallbacks = Record<string, Fallback>;

// Fallbacks that are the given defaults, replacing falsy values except for the fields named.
export function fallbacksFrom(defaults: OptionGroup, missingOnly: readonly string[] = []): FieldFallbacks {
  return Object.fromEntries(
    Object.entries(defaults).map(([key, value]) => [key, missingOnly.includes(key) ? { missing: value } : { falsy: value }]),
  );
}

// Sets every field of `fallbacks`, in its order, from `given`.
export function copyFieldsIn(fields: OptionGroup, given: OptionGroup, fallbacks: FieldFallbacks): void {
  for (const [key, fallback] of Object.entries(fallbacks)) {
    const value = given[key];
    if (fallback === "none") fields[key] = value;
    else if ("falsy" in fallback) fields[key] = value || fallback.falsy;
    else fields[key] = value ?? fallback.missing;
  }
}
