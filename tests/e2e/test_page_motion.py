"""The page's own motion in the real window: at rest, once the start-up check is over, nothing
animates and nothing in the document changes; while a batch runs, the status bar's mark pulses
at most once a second instead of on every frame."""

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
# For each endless running animation, how often a second it changes what is drawn: a stepped
# animation once per step of each keyframe interval, any other on every frame.
CHANGES_PER_SECOND = """
return document.getAnimations().filter(a => a.playState === 'running'
    && a.effect.getComputedTiming().endTime === Infinity).map(a => {
  const timing = a.effect.getComputedTiming();
  const steps = easing => {
    const found = /^steps\\((\\d+)/.exec(easing);
    return found ? Number(found[1]) : /^step-(start|end)$/.test(easing) ? 1 : Infinity;
  };
  const frames = a.effect.getKeyframes().slice(0, -1);
  const perIteration = timing.easing === 'linear'
    ? frames.reduce((sum, frame) => sum + steps(frame.easing), 0) : Infinity;
  const perSecond = perIteration * 1000 / timing.duration;
  return [a.effect.target.matches('[data-status-dot]') ? 'the status mark' : a.animationName,
          Number.isFinite(perSecond) ? perSecond : 'on every frame'];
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


class PageMotionTest(RealAppTest):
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

    def test_the_busy_mark_pulses_at_most_once_a_second(self):
        driver = self.start_checked()
        # What the batch runner sends with every progress report.
        self.assertEqual(driver.invoke("shell:event.emit", {
            "event": "PROCESS", "payload": {"pending": "Processing 1/4", "progress": 0.5}})[0], "ok")
        wait_for("the busy status bar", lambda: driver.execute(
            "return document.querySelector('[data-status-text]').innerText") == "Processing 1/4")
        pulses = driver.execute(CHANGES_PER_SECOND)
        self.assertIn("the status mark", [name for name, _ in pulses])
        self.assertEqual([(name, rate) for name, rate in pulses
                          if isinstance(rate, str) or rate > 1], [])
