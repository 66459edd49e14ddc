"""The real page at rest in the real window: once the start-up check is over and nothing is
shown that changes, nothing animates and nothing in the document changes."""

from harness import RealAppTest, wait_for

# The running animations and transitions: what they animate, on which element, and whether
# they ever end.
RUNNING = """
return document.getAnimations().filter(a => a.playState === 'running').map(a => {
  const target = a.effect.target;
  const classes = String(target.className.baseVal ?? target.className).trim();
  return {
    animates: a.animationName || a.transitionProperty,
    element: target.tagName.toLowerCase() + (classes ? '.' + classes.split(/\\s+/).join('.') : ''),
    endless: a.effect.getComputedTiming().endTime === Infinity,
  };
});
"""
# Records every change of the document from now on, with the page's own clock.
WATCH = """
window.__changes = [];
window.__watchedFrom = performance.now();
new MutationObserver(records => {
  for (const r of records) {
    const node = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
    window.__changes.push(`${r.type} ${r.attributeName ?? ''} on ${node?.outerHTML.slice(0, 120)}`);
  }
}).observe(document, {subtree: true, childList: true, attributes: true, characterData: true});
"""
WATCHED_MS = "return performance.now() - window.__watchedFrom;"
# Long enough for a page timer that repaints to have run a few times.
QUIET_MS = 3000


class IdlePageTest(RealAppTest):
    def test_nothing_animates_or_changes_at_rest(self):
        driver = self.start_checked()
        wait_for("the notices of the start to go", lambda: driver.execute(
            "return document.querySelectorAll('[data-notice]').length === 0;"), timeout=30)

        def endless_only():
            """The running animations once all of them are endless: transitions and one-off
            animations end by themselves."""
            running = driver.execute(RUNNING)
            return (running,) if all(a["endless"] for a in running) else None
        self.assertEqual(wait_for("the one-off animations to end", endless_only)[0], [])

        driver.execute(WATCH)
        wait_for("a quiet while", lambda: driver.execute(WATCHED_MS) >= QUIET_MS, timeout=60)
        self.assertEqual(driver.execute("return window.__changes;"), [])
        self.assertEqual(driver.execute(RUNNING), [])
