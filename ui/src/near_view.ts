// Which elements are on screen, or near it, inside one scrolling box: one observer for all of
// them, created when the first element is watched.
export interface NearView {
  watch(element: Element, change: (near: boolean) => void): () => void;
  // While held, every element is told it is away; released, each is told where it is.
  hold(held: boolean): void;
  stop(): void;
}

// `margin` widens the box as a CSS margin does (e.g. "100% 0px": one box height above and below).
export function nearView(root: () => Element | null, margin: string): NearView {
  const changes = new Map<Element, (near: boolean) => void>();
  const near = new Set<Element>();
  let held = false;
  let observer: IntersectionObserver | null = null;

  function report(entries: IntersectionObserverEntry[]): void {
    for (const entry of entries) {
      const change = changes.get(entry.target);
      if (!change) continue;
      if (entry.isIntersecting) near.add(entry.target);
      else near.delete(entry.target);
      if (!held) change(entry.isIntersecting);
    }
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
    hold(holding) {
      if (held === holding) return;
      held = holding;
      for (const [element, change] of changes) change(!held && near.has(element));
    },
    stop() {
      changes.clear();
      near.clear();
      observer?.disconnect();
      observer = null;
    },
  };
}
