// Which elements are on screen, or near it, inside one scrolling box: one observer for all of
// them, created when the first element is watched.
export interface NearView {
  watch(element: Element, change: (near: boolean) => void): () => void;
  stop(): void;
}

// `margin` widens the box as a CSS margin does (e.g. "100% 0px": one box height above and below).
export function nearView(root: () => Element | null, margin: string): NearView {
  const changes = new Map<Element, (near: boolean) => void>();
  let observer: IntersectionObserver | null = null;

  function report(entries: IntersectionObserverEntry[]): void {
    for (const entry of entries) changes.get(entry.target)?.(entry.isIntersecting);
  }

  return {
    watch(element, change) {
      observer ??= new IntersectionObserver(report, { root: root(), rootMargin: margin });
      const watching = observer;
      changes.set(element, change);
      watching.observe(element);
      return () => {
        changes.delete(element);
        watching.unobserve(element);
      };
    },
    stop() {
      changes.clear();
      observer?.disconnect();
      observer = null;
    },
  };
}
