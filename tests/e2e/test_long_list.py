"""The real page's source list with many rows: once the import is done and told, only the rows
on screen, and a margin around them, hold a video source; rows scrolled away give theirs up."""

import os
import shutil

from harness import wait_for
from test_main_road import MainRoadCase, make_clip

ROWS = 100

# Each row against the list's visible box: its place (in list heights from the box's top),
# whether its video holds a source, has read its metadata, or is empty (reset).
ROW_STATES = """
const list = document.querySelector('[data-drop-area]').parentElement;
const box = list.getBoundingClientRect();
return [...document.querySelectorAll('[data-video-row]')].map(row => {
  const place = row.getBoundingClientRect();
  const video = row.querySelector('video');
  return {top: (place.top - box.top) / box.height, bottom: (place.bottom - box.top) / box.height,
          source: !!video.getAttribute('src'), ready: video.readyState >= 1,
          empty: video.networkState === HTMLMediaElement.NETWORK_EMPTY};
});
"""
# In their order: rows joining the list ("row"), notices shown ("notice") and thumbnails given a
# source ("source").
WATCH_IMPORT = """
window.__listChanges = [];
const kinds = [['[data-video-row]', 'row'], ['[data-notice]', 'notice']];
new MutationObserver((records) => {
  for (const record of records) {
    if (record.type === 'attributes') {
      if (record.target.matches('video') && record.target.getAttribute('src')) window.__listChanges.push('source');
      continue;
    }
    for (const node of record.addedNodes)
      for (const [selector, kind] of kinds)
        if (node.nodeType === 1 && (node.matches(selector) || node.querySelector(selector)))
          window.__listChanges.push(kind);
  }
}).observe(document.body, {childList: true, subtree: true, attributes: true, attributeFilter: ['src']});
"""
SCROLL_TO_END = """
const list = document.querySelector('[data-drop-area]').parentElement;
list.scrollTop = list.scrollHeight;
"""


def on_screen(row):
    return row["bottom"] > 0 and row["top"] < 1


def near_screen(row):
    """Within one list height above or below the visible box."""
    return row["bottom"] > -1 and row["top"] < 2


class LongListTest(MainRoadCase):
    def rows(self):
        return self.js(ROW_STATES)

    def shown(self):
        """The rows once every row on screen shows its thumbnail."""
        rows = self.rows()
        return all(r["source"] and r["ready"] for r in rows if on_screen(r)) and rows

    def check_sources_follow_the_screen(self):
        rows = wait_for("the thumbnails on screen", self.shown, timeout=60, detail=self.rows)
        with_source = [i for i, r in enumerate(rows) if r["source"]]
        self.assertGreater(len([r for r in rows if on_screen(r)]), 1)
        self.assertEqual([i for i in with_source if not near_screen(rows[i])], [],
                         f"rows away from the screen hold a source; with one: {with_source}")
        self.assertEqual([i for i, r in enumerate(rows) if not r["source"] and not r["empty"]], [],
                         "rows without a source that were not reset")
        return with_source

    def test_only_rows_near_the_screen_hold_a_video_source(self):
        clip = os.path.join(self.clips, "clip.mp4")
        make_clip(clip, 1, "320x180")
        paths = [os.path.join(self.clips, f"clip_{i:03}.mp4") for i in range(ROWS)]
        for path in paths:
            shutil.copyfile(clip, path)
        self.js(WATCH_IMPORT)
        self.drop(paths)
        wait_for("the import", lambda: self.notice("success", f"Successfully imported {ROWS} videos"),
                 timeout=800, interval=0.05)
        self.assertEqual(self.count("[data-video-row][data-corrupted='false']"), ROWS)
        first = self.check_sources_follow_the_screen()
        # A thumbnail's media set-up would hold up the inspections and the page beside it.
        changes = self.js("return window.__listChanges;")
        self.assertEqual(changes.count("row"), ROWS)
        self.assertEqual(changes[:ROWS + 1], ["row"] * ROWS + ["notice"],
                         "a thumbnail got its source before the import was done and told")
        self.assertIn("source", changes)
        self.assertIn(0, first)

        self.js(SCROLL_TO_END)
        last = self.check_sources_follow_the_screen()
        self.assertIn(ROWS - 1, last)
        self.assertNotIn(0, last)
