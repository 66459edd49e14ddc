"""axe-core over the real page in the real window, in the light and the dark theme: the empty
list, a list with a selected row, shown notices and each option panel, the support dialog and the
batch result dialog. Any violation fails the test, whatever its impact."""

import os

from harness import wait_for
from test_main_road import CLICK, MainRoadCase

AXE = os.path.join(os.path.dirname(__file__), "..", "..", "ui", "node_modules", "axe-core",
                   "axe.min.js")

# The page's violations as [rule, impact, [targets]].
RUN_AXE = """
const done = arguments[arguments.length - 1];
axe.run(document, {resultTypes: ['violations']}).then(
  r => done(r.violations.map(v => [v.id, v.impact, v.nodes.map(n => n.target.join(' '))])),
  e => done([['axe-error', 'critical', [String(e)]]]));
"""
SHOWN_THEME = "return document.documentElement.dataset.theme;"
# The option panel shown beside the tabs has drawn its fields.
PANEL_SHOWN = """
const box = document.querySelector('[data-column=actions] nav').nextElementSibling;
const shown = [...box.children].filter(c => c.offsetParent !== null);
return shown.length === 1 && shown[0].innerText.trim() !== '';
"""
# Colours are read once no transition runs (a theme change fades them).
SETTLED = "return document.getAnimations().every(a => !(a instanceof CSSTransition));"
DIALOG_OPEN = "return !!document.querySelector(arguments[0])?.open;"
AXE_TIMEOUT_S = 150
THEMES = ("light", "dark")
NOTICE_TYPES = ("success", "error", "warning", "info")
NOTICE_SHOWN_MS = 600_000


class AccessibilityTest(MainRoadCase):
    def setUp(self):
        super().setUp()
        with open(AXE, encoding="utf-8") as f:
            self.js(f.read())
        self.assertTrue(self.js("return typeof window.axe?.run === 'function';"))
        self.driver._request("POST", f"/session/{self.driver.session}/timeouts",
                             {"script": AXE_TIMEOUT_S * 1000})
        self.found = []

    def set_theme(self, theme):
        self.js(CLICK, f"[data-theme-option='{theme}']", 0)
        wait_for(f"the {theme} theme", lambda: self.js(SHOWN_THEME) == theme)

    def check(self, state):
        """Runs axe in both themes and keeps the violations with the state's name."""
        for theme in THEMES:
            self.set_theme(theme)
            wait_for("the transitions to end", lambda: self.js(SETTLED))
            violations = self.driver._request(
                "POST", f"/session/{self.driver.session}/execute/async",
                {"script": RUN_AXE, "args": []}, timeout=AXE_TIMEOUT_S + 30)
            for rule, impact, targets in violations:
                self.found.append(f"{state}, {theme}: {rule} ({impact}) on {targets}")

    def open_dialog(self, button, dialog):
        self.js(CLICK, button, 0)
        wait_for(f"the dialog {dialog}", lambda: self.js(DIALOG_OPEN, dialog))

    def close_dialog(self, dialog):
        self.js("document.querySelector(arguments[0]).close();", dialog)

    def test_no_violation(self):
        wait_for("the empty list", lambda: self.count("[data-empty-list]") == 1)
        self.check("empty list")

        self.open_dialog("[data-support]", "[data-support-dialog]")
        for view in ("new", "list"):
            tab = f"[data-support-dialog] [data-tab='{view}']"
            self.js(CLICK, tab, 0)
            wait_for(f"the view {view}", lambda: self.count(f"{tab}[aria-selected=true]") == 1)
            self.check(f"support dialog, {view}")
        self.close_dialog("[data-support-dialog]")

        self.import_clips(["one.mp4", "two.mp4"], 1)
        for kind in NOTICE_TYPES:
            self.assertEqual(self.driver.invoke("shell:event.emit", {"event": "NOTIFY", "payload": {
                "type": kind, "message": f"A notice of the type {kind}",
                "timeout": NOTICE_SHOWN_MS}})[0], "ok")
        wait_for("the notices", lambda: self.count("[data-notice]") == len(NOTICE_TYPES))
        self.js(CLICK, "[data-select]", 0)
        tabs = self.js("return [...document.querySelectorAll('[data-column=actions] [data-tab]')]"
                       ".map(t => t.dataset.tab);")
        self.assertGreater(len(tabs), 1, tabs)
        for tab in tabs:
            self.js(CLICK, f"[data-column=actions] [data-tab='{tab}']", 0)
            wait_for(f"the panel {tab}", lambda: self.js(PANEL_SHOWN))
            self.check(f"selected row, panel {tab}")

        # A source that vanished before the batch makes its job fail.
        name = self.js("return document.querySelector('[data-selected=true] [data-name]').title;")
        os.remove(os.path.join(self.desktop.work_dir, "SrcVideos", name))
        self.js(CLICK, "[data-start]", 0)
        wait_for("the result dialog", lambda: self.js(DIALOG_OPEN, "[data-batch-result]"),
                 timeout=120)
        self.check("result dialog")

        self.assertEqual(self.found, [], "\n".join(self.found))
