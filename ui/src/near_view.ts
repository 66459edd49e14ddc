// Which elements are on screen, or near it, inside one scrolling box: one observer for all of
// them, created when the first element is watched.
export interface NearView {
  watch(element: Element, change: (near: boolean) => void): () => void;
  // While held, every element is told it is away; once the last hold is released, each is told
  // where it is. Answers the release.
  hold(): () => void;
  stop(): void;
}

// `margin` widens the box as a CSS margin does (e.g. "100% 0px": one box height above and below).
export function nearView(root: () => Element | null, margin: string): NearView {
  const changes = new Map<Element, (near: boolean) => void>();
  const near = new Set<Element>();
  let holds = 0;
  let observer: IntersectionObserver | null = null;

  function report(entries: IntersectionObserverEntry[]): void {
    for (const entry of entries) {
      const change = changes.get(entry.target);
      if (!change) continue;
      if (entry.isIntersecting) near.add(entry.target);
      else near.delete(entry.target);
      if (holds === 0) change(entry.isIntersecting);
    }
  }

  function tellAll(): void {
    for (const [element, change] of changes) change(holds === 0 && near.has(element));
  }

  return {
    watch(element, change) {
      observer ??= new IntersectionObserver(report, { root: root(), rootMargin: margin });
      const watching = observer;
      changes.set(element, change);
      watching.observe(element);
      return () => {
        changes.delete(element);
        near.delete(element);
        watching.unobserve(element);
      };
    },
    hold() {
      if (holds++ === 0) tellAll();
      return () => {
        if (--holds === 0) tellAll();
      };
    },
    stop() {
      changes.clear();
      near.clear();
      observer?.disconnect();
      observer = null;
    },
  };
}
