// What jsdom lacks of the web view: the colour-scheme media query and the intersection observer.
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

// The intersection observer over a screen that the test arranges: `screen.shows` says which
// elements are in view (all of them unless a test says otherwise), and `screen.changed` makes
// every observer report its elements again, as the web view does after a scroll.
class FakeIntersectionObserver {
  readonly targets = new Set<Element>();

  constructor(private readonly report: IntersectionObserverCallback) {
    observers.add(this);
  }

  observe(target: Element): void {
    this.targets.add(target);
    this.tell([target]);
  }

  unobserve(target: Element): void {
    this.targets.delete(target);
  }

  disconnect(): void {
    this.targets.clear();
    observers.delete(this);
  }

  takeRecords(): IntersectionObserverEntry[] {
    return [];
  }

  tell(targets: Element[]): void {
    queueMicrotask(() => {
      const entries = targets
        .filter((target) => this.targets.has(target))
        .map((target) => ({ target, isIntersecting: screen.shows(target) }) as unknown as IntersectionObserverEntry);
      if (entries.length > 0) this.report(entries, this as unknown as IntersectionObserver);
    });
  }
}

const observers = new Set<FakeIntersectionObserver>();

export const screen = {
  shows: (_element: Element): boolean => true,
  changed(): void {
    for (const observer of observers) observer.tell([...observer.targets]);
  },
  // How many elements are being watched, over all observers.
  watched(): number {
    return [...observers].reduce((sum, observer) => sum + observer.targets.size, 0);
  },
};

export function installIntersectionObserver(): void {
  // jsdom has no media: a reset does nothing.
  HTMLMediaElement.prototype.load = () => {};
  window.IntersectionObserver = FakeIntersectionObserver as unknown as typeof IntersectionObserver;
  screen.shows = () => true;
}
