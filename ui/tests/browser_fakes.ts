// What jsdom lacks of the web view: the colour-scheme media query and a 2D canvas that parses
// the colour forms the page's style sheet produces.
import { vi } from "vitest";

export const colorScheme = {
  dark: false,
  listeners: new Set<() => void>(),
  set(dark: boolean): void {
    this.dark = dark;
    for (const listener of this.listeners) listener();
  },
};

export function installMatchMedia(): void {
  window.matchMedia = vi.fn((query: string) => ({
    media: query,
    get matches() {
      return query === "(prefers-color-scheme: dark)" && colorScheme.dark;
    },
    addEventListener: (_type: string, listener: () => void) => colorScheme.listeners.add(listener),
    removeEventListener: (_type: string, listener: () => void) => colorScheme.listeners.delete(listener),
  })) as unknown as typeof window.matchMedia;
}

function parseColor(text: string): [number, number, number] | null {
  const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(text.trim());
  if (hex) return [parseInt(hex[1], 16), parseInt(hex[2], 16), parseInt(hex[3], 16)];
  const rgb = /^rgba?\((\d+),\s*(\d+),\s*(\d+)(?:,\s*[\d.]+)?\)$/.exec(text.trim());
  if (rgb) return [Number(rgb[1]), Number(rgb[2]), Number(rgb[3])];
  return null;
}

const toHex = (rgb: [number, number, number]) => "#" + rgb.map((v) => v.toString(16).padStart(2, "0")).join("");

export function installCanvas(): void {
  HTMLCanvasElement.prototype.getContext = function () {
    let fill: [number, number, number] = [0, 0, 0];
    let pixel: [number, number, number] = [0, 0, 0];
    return {
      get fillStyle() {
        return toHex(fill);
      },
      set fillStyle(value: string) {
        fill = parseColor(value) ?? fill;
      },
      fillRect() {
        pixel = fill;
      },
      getImageData() {
        return { data: Uint8ClampedArray.from([...pixel, 255]) };
      },
    };
  } as unknown as typeof HTMLCanvasElement.prototype.getContext;
}
