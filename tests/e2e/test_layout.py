"""The real page's layout in the real window. In the window's small sizes, in the languages with
the longest texts, every control and text of the main view and of each option panel lies wholly
inside its column and takes the pointer, and each row of the source list shows a readable part
of its name. Notices show above an open dialog and take the pointer."""

import os

from harness import RealAppTest, Window, wait_for
from test_main_road import CLICK, MainRoadCase
from test_support import send_ticket
from test_title_bar import table

SCREENS = os.environ.get("ZC_E2E_SCREENS", "")
SIZES = ((960, 600), (1024, 768))
LANGUAGES = ("de", "pl", "ru", "pt")
NAMES = ("Interview_with_our_crew_members_final_cut.mp4", "Holiday_by_the_sea.mp4")
# Characters of a name that a row shows at the least.
NAME_SHOWN = 6

# What is wrong in the parts of the page given by the selectors (each part is the clip of what
# it holds): controls and texts not wholly inside every clipping box around them up to their
# part, controls that do not take the pointer at their centre, texts cut without a tooltip.
# Boxes that scroll up and down are scrolled to the control first; a part itself is never
# scrolled, and nothing is scrolled sideways.
PROBLEMS = """
const parts = [...document.querySelectorAll(arguments[0])];
const CONTROLS = 'button, input, select, textarea, a[href], [role=button], [role=tab]';
const problems = [];
const name = (e) => {
  const label = e.matches(CONTROLS) ? e.getAttribute('aria-label') || e.getAttribute('title') || e.innerText || e.value : '';
  const data = [...e.attributes].filter(a => a.name.startsWith('data-') && !a.name.startsWith('data-v-'));
  return `${e.tagName.toLowerCase()}${data.map(a => `[${a.name}${a.value ? '=' + a.value : ''}]`).join('')}` +
    (label ? ` "${String(label).trim().slice(0, 40)}"` : '');
};
const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
// Hidden for the eye on purpose: a name for assistive technology only.
const screenReaderOnly = (e) => {
  for (let a = e; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.position === 'absolute' && a.offsetWidth <= 1 && s.overflow === 'hidden') return true;
  }
  return false;
};
// The boxes that clip `e`, from the nearest up to its part.
const clips = (e, part) => {
  const found = [];
  for (let a = e.parentElement; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.overflowX !== 'visible' || s.overflowY !== 'visible' || a === part) found.push(a);
    if (a === part) break;
  }
  return found;
};
const inner = (a) => {
  const r = a.getBoundingClientRect();
  const left = r.left + a.clientLeft, top = r.top + a.clientTop;
  return {left, top, right: left + a.clientWidth, bottom: top + a.clientHeight};
};
// Boxes inside a part may scroll up and down; sideways everything must fit.
const scrolls = (a) => a !== parts.find(p => p.contains(a)) &&
  ['auto', 'scroll'].includes(getComputedStyle(a).overflowY);
// Brings `r` into the box `a` where `a` scrolls.
const reveal = (a, r) => {
  const box = inner(a);
  if (!scrolls(a)) return;
  if (r.bottom > box.bottom) a.scrollTop += Math.min(r.bottom - box.bottom, r.top - box.top);
  else if (r.top < box.top) a.scrollTop -= box.top - r.top;
};
const outside = (r, box) => r.left < box.left - 0.5 || r.right > box.right + 0.5 ||
  r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5;
// A rectangle of `e` that must show whole: revealed in the boxes that scroll, then inside each.
const placed = (e, part, rect, what) => {
  const boxes = clips(e, part);
  for (const a of boxes) reveal(a, rect());
  const r = rect();
  if (r.width < 1 || r.height < 1) return `${what} ${name(e)} is ${Math.round(r.width)}x${Math.round(r.height)} px`;
  const cut = boxes.find(a => outside(r, inner(a)));
  if (cut) return `${what} ${name(e)} at [${[r.left, r.top, r.right, r.bottom].map(Math.round)}] is cut by ` +
    `${name(cut)} [${Object.values(inner(cut)).map(Math.round)}]`;
  return null;
};
for (const part of parts) {
  for (const scroller of part.querySelectorAll('*')) { scroller.scrollTop = 0; scroller.scrollLeft = 0; }
  for (const control of part.querySelectorAll(CONTROLS)) {
    if (!shown(control) || screenReaderOnly(control) || control.closest('dialog, .dropdown-content')) continue;
    const problem = placed(control, part, () => control.getBoundingClientRect(), 'control');
    if (problem) { problems.push(problem); continue; }
    const r = control.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !(hit === control || control.contains(hit)))
      problems.push(`control ${name(control)} is covered by ${hit ? name(hit) : 'nothing'}`);
  }
  const walker = document.createTreeWalker(part, NodeFilter.SHOW_TEXT);
  for (let text = walker.nextNode(); text; text = walker.nextNode()) {
    const e = text.parentElement;
    if (!text.textContent.trim() || !shown(e) || screenReaderOnly(e) || e.closest('dialog, .dropdown-content, option, select'))
      continue;
    const range = document.createRange();
    range.selectNodeContents(text);
    const style = getComputedStyle(e);
    if (style.textOverflow === 'ellipsis' && style.overflowX !== 'visible') {
      // Cut on purpose: its element shows in full, and the whole text is its tooltip.
      if (e.scrollWidth > e.clientWidth && !e.closest('[title]')?.title.includes(text.textContent.trim()))
        problems.push(`text "${text.textContent.trim().slice(0, 40)}" is cut without a tooltip`);
      const problem = placed(e, part, () => e.getBoundingClientRect(), 'text box');
      if (problem) problems.push(problem);
      continue;
    }
    const problem = placed(e, part, () => range.getBoundingClientRect(), 'text');
    if (problem) problems.push(problem.replace(name(e), `"${text.textContent.trim().slice(0, 40)}"`));
  }
}
return problems;
"""

# Rows whose name shows fewer than the given number of characters, with their widths.
NAMES_CUT = """
const least = arguments[0];
const cut = [];
for (const e of document.querySelectorAll('[data-video-row] [data-name]')) {
  const text = e.firstChild;
  const whole = e.textContent.trim();
  if (e.scrollWidth <= e.clientWidth) continue;
  const start = text.textContent.indexOf(whole[0]);
  const range = document.createRange();
  range.setStart(text, start);
  range.setEnd(text, start + least);
  const context = document.createElement('canvas').getContext('2d');
  context.font = getComputedStyle(e).font;
  const needed = range.getBoundingClientRect().width + context.measureText('\\u2026').width;
  if (e.clientWidth < needed) cut.push(`${whole}: ${e.clientWidth} px for ${Math.ceil(needed)} px`);
}
return cut;
"""
# The panel of the given tab is the one on show beside the tabs, its fields drawn.
PANEL_SHOWN = """
const box = document.querySelector('[data-column=actions] nav').nextElementSibling;
const shown = [...box.children].filter(c => c.offsetParent !== null);
const tab = document.querySelector(`[data-column=actions] [data-tab='${arguments[0]}']`);
return tab.classList.contains('btn-primary') && shown.length === 1 && shown[0].innerText.trim() !== '';
"""
VIEW_SIZE = "return [innerWidth, innerHeight];"
MAIN_VIEW = "[data-column], [data-drag-region]"
PANEL = "[data-column=actions]"


class SmallWindowTest(MainRoadCase):
    def setUp(self):
        super().setUp()
        self.window = Window(self.desktop, wait_for("the program", self.driver.app_pid))
        wait_for("the maximised state", self.window.maximized, timeout=60)
        self.assertEqual(self.driver.invoke("shell:window.toggle_maximize"), ["ok", None])
        wait_for("the restored state", lambda: not self.window.maximized())

    def resize(self, width, height):
        self.desktop.run(["xdotool", "windowsize", self.window.id(), str(width), str(height)],
                         check=True)
        wait_for(f"the page at {width}x{height}",
                 lambda: self.js(VIEW_SIZE) == [width, height], timeout=60,
                 detail=lambda: self.js(VIEW_SIZE))

    def set_language(self, code):
        self.driver.click("[data-language-menu]")
        self.driver.click(f"[data-locale='{code}']")
        texts = table(code)
        wait_for(f"the page in {code}", lambda: self.js(
            "return document.querySelector('[data-add-videos]').innerText.trim() === arguments[0] &&"
            " document.querySelector('[data-column=actions] h2').innerText.trim() === arguments[1];",
            texts["addVideos"], texts["processingOptions"]))

    def shot(self, name):
        if not SCREENS:
            return
        os.makedirs(SCREENS, exist_ok=True)
        self.desktop.run(["import", "-window", self.window.id(), os.path.join(SCREENS, name)],
                         check=True)

    def problems(self, selector):
        # The layout settles once no transition runs (the tab buttons fade their colours).
        wait_for("the transitions to end", lambda: self.js(
            "return document.getAnimations().every(a => !(a instanceof CSSTransition));"))
        return self.js(PROBLEMS, selector)

    def test_every_control_is_inside_its_column_and_takes_the_pointer(self):
        self.import_clips(list(NAMES), 1)
        # A file that is no video gives a corrupted row.
        broken = os.path.join(self.clips, "Recording_that_cannot_be_read.mp4")
        with open(broken, "w") as f:
            f.write("no video")
        self.drop([broken])
        wait_for("the corrupted row", lambda: self.count("[data-video-row]") == len(NAMES) + 1
                 and self.count("[data-video-row][data-corrupted='true']") == 1, timeout=60)
        self.js(CLICK, "[data-select]", 0)
        wait_for("the option panels", lambda: self.count("[data-column=actions] [data-tab]") > 1)
        tabs = self.js("return [...document.querySelectorAll('[data-column=actions] [data-tab]')]"
                       ".map(t => t.dataset.tab);")
        # Notices lie over the right-hand column for a while.
        wait_for("the notices to go", lambda: self.count("[data-notice]") == 0, timeout=60)
        found = []
        for width, height in SIZES:
            self.resize(width, height)
            for code in LANGUAGES:
                self.set_language(code)
                where = f"{width}x{height} {code}"
                found += [f"{where}: {p}" for p in self.js(NAMES_CUT, NAME_SHOWN)]
                found += [f"{where}, main view: {p}" for p in self.problems(MAIN_VIEW)]
                self.shot(f"small-{width}x{height}-{code}.png")
                for tab in tabs:
                    self.js(CLICK, f"[data-column=actions] [data-tab='{tab}']", 0)
                    wait_for(f"the panel {tab}", lambda: self.js(PANEL_SHOWN, tab))
                    found += [f"{where}, panel {tab}: {p}" for p in self.problems(PANEL)]
                    self.shot(f"small-{width}x{height}-{code}-{tab}.png")
                self.js(CLICK, "[data-column=actions] [data-tab='effects']", 0)
        self.assertEqual(found, [], "\n".join(found))


# Null until a notice with the given text shows, then whether the element on top at its centre
# lies inside it.
NOTICE_ON_TOP = """
const notice = [...document.querySelectorAll('[data-notice]')].find(n => n.innerText.includes(arguments[0]));
if (!notice) return null;
const r = notice.getBoundingClientRect();
const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
return [!!hit && notice.contains(hit)];
"""
NOTICE_SHOWN = """
return [...document.querySelectorAll('[data-notice]')].some(n => n.innerText.includes(arguments[0]));
"""
# Where the notice with the given text lies, or null.
NOTICE_BOX = """
const notice = [...document.querySelectorAll('[data-notice]')].find(n => n.innerText.includes(arguments[0]));
if (!notice) return null;
const r = notice.getBoundingClientRect();
return [r.left, r.top, r.width, r.height].map(Math.round);
"""


class NoticesAboveDialogsTest(RealAppTest):
    def js(self, script, *args):
        return self.driver.execute(script, *args)

    def test_notices_lie_above_the_support_dialog_and_close(self):
        self.driver = self.start_checked()
        wait_for("the title bar", lambda: self.js(
            "return !!document.querySelector('[data-support]')"), timeout=60)
        english = table("en")
        send_ticket(self, "Export stops", "The batch ends early.")
        created = english["ticketCreated"]
        self.assertEqual(wait_for("the notice of the new ticket",
                                  lambda: self.js(NOTICE_ON_TOP, created), timeout=30), [True])

        # The notices move as one leaves: the next one comes once this one is gone.
        wait_for("the notice of the new ticket to go", lambda: not self.js(NOTICE_SHOWN, created))

        failed = "Failed to load, please try again later"
        self.assertEqual(self.driver.invoke("shell:event.emit", {
            "event": "NOTIFY", "payload": {"type": "error", "message": failed,
                                           "timeout": 600_000}})[0], "ok")
        self.assertEqual(wait_for("the error notice", lambda: self.js(NOTICE_ON_TOP, failed)),
                         [True])
        self.assertTrue(self.js("return document.querySelector('[data-support-dialog]').open"))
        # Closed with the pointer, as a user would, once it has come to rest.
        boxes = []
        wait_for("the error notice to come to rest", lambda: boxes.append(
            self.js(NOTICE_BOX, failed)) or (len(boxes) > 2 and boxes[-1] == boxes[-2] == boxes[-3]))
        self.driver.click("[data-notice][data-type=error] button")
        wait_for("the error notice to go", lambda: not self.js(NOTICE_SHOWN, failed))
        self.assertTrue(self.js("return document.querySelector('[data-support-dialog]').open"))
