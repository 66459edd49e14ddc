"""Switching the language through the title bar re-renders every text of the real page, and the
choice outlives a restart."""

from harness import wait_for
from test_main_road import MainRoadCase
from test_title_bar import ENGLISH, table

GERMAN = table("de")

# Every text the page shows: each text node and the texts of the titles, names and hints,
# also without a label's closing colon.
SHOWN_TEXTS = """
const found = [];
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) found.push(node.textContent);
for (const name of ['title', 'aria-label', 'placeholder'])
  for (const e of document.querySelectorAll(`[${name}]`)) found.push(e.getAttribute(name));
return [...new Set(found.flatMap(text => [text.trim(), text.trim().replace(/\\s*:$/, '')]))];
"""


class LanguageTest(MainRoadCase):
    def shown(self):
        return set(self.js(SHOWN_TEXTS))

    def english_left(self, shown):
        """Keys whose English text is on show although it is no German text."""
        german = set(GERMAN.values())
        return {k for k, text in ENGLISH.items() if text in shown and text not in german}

    def test_german_replaces_every_english_text_and_stays_after_a_restart(self):
        self.import_clips(["clip.mp4"], 1)
        self.js("document.querySelector('[data-select]').click();")
        wait_for("the output panel", lambda: self.count("[data-output-panel]") == 1)
        # The encoder status changes its text when the detection ends.
        self.wait_for_encoders()
        # A notice on its way out keeps the texts it was drawn with.
        wait_for("the notices to go", lambda: self.count("[data-notice]") == 0, timeout=60)
        # Keys of the title bar, the source list, the output panel, the buttons and the status
        # bar, found by their English texts.
        keys = {k for k in self.english_left(self.shown()) if "{" not in ENGLISH[k]}
        for key in ("language", "theme", "minimize", "close", "addVideos", "selectAll",
                    "processingOptions", "outputCount", "videoEncoder", "tryEffect",
                    "startProcess", "ready"):
            self.assertIn(key, keys)

        self.driver.click("[data-language-menu]")
        self.driver.click("[data-locale='de']")
        missing = lambda: {GERMAN[k] for k in keys} - self.shown()
        wait_for("the German texts", lambda: not missing(), detail=missing)
        self.assertEqual(self.english_left(self.shown()), set())
        self.assertEqual(self.js("return document.querySelector('[data-locale-code]').innerText"),
                         "DE")

        self.driver.quit()
        self.driver = self.start_checked()
        wait_for("the page in German", lambda: {
            GERMAN[k] for k in ("language", "addVideos", "ready")} <= self.shown())
        self.assertEqual(self.english_left(self.shown()), set())
        self.assertEqual(self.js("return localStorage.getItem('locale')"), "de")
