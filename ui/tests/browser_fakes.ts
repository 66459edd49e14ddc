// What jsdom lacks of the web view: the colour-scheme media query.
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
