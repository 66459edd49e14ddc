"""The support dialog in the real window against the service stand-in: a ticket written in the
dialog is created by the service and then listed under My Tickets; the log it carries holds
no secret, and the log is the user's alone."""

import os
import stat
import urllib.parse

from harness import RealAppTest, wait_for
from test_main_road import CLICK, MainRoadCase

SET_VALUE = """
const box = document.querySelector(arguments[0]);
box.value = arguments[1];
box.dispatchEvent(new Event('input', {bubbles: true}));
"""
TEXTS = "return [...document.querySelectorAll(arguments[0])].map(e => e.textContent.trim());"


def send_ticket(case, subject, message):
    """Writes a ticket in the dialog, its log attached, and sends it."""
    case.js("document.querySelector('[data-support]').click();")
    wait_for("the form", lambda: case.js(
        "return document.querySelector('[data-support-dialog]').open"
        " && !!document.querySelector('[data-new-ticket]')"))
    case.js(SET_VALUE, "[data-subject]", subject)
    case.js(SET_VALUE, "[data-message]", message)
    case.assertTrue(case.js("return document.querySelector('[data-attach-log]').checked"))
    wait_for("the submit button", lambda: case.js(
        "return !document.querySelector('[data-submit]').disabled"))
    case.js("document.querySelector('[data-submit]').click();")


def submit_ticket(case):
    """Sends a ticket and waits until the service made it."""
    send_ticket(case, "Export <b>stops</b> at 50 %", "The batch ends early.\nSecond line.")
    wait_for("the new ticket", lambda: case.js(TEXTS, "[data-detail-subject]") == [
        "Export <b>stops</b> at 50 %"], timeout=30)


class SupportDialogCase(RealAppTest):
    def setUp(self):
        super().setUp()
        self.driver = self.start_checked()
        wait_for("the title bar", lambda: self.js(
            "return !!document.querySelector('[data-support]')"), timeout=60)

    def js(self, script, *args):
        return self.driver.execute(script, *args)

    def click(self, selector):
        self.js("document.querySelector(arguments[0]).click();", selector)

    def test_a_ticket_written_in_the_dialog_is_listed(self):
        submit_ticket(self)
        wait_for("its message", lambda: self.js(TEXTS, "[data-chat-text]") == [
            "The batch ends early.\nSecond line."])

        self.click("[data-back]")
        wait_for("the list", lambda: self.js(TEXTS, "[data-ticket-subject]") == [
            "Export <b>stops</b> at 50 %"], timeout=30)
        self.assertEqual(self.js(TEXTS, "[data-ticket-list] .badge"), ["Open"])
        self.assertEqual(self.js("return document.querySelectorAll('[data-ticket-list] b').length"),
                         0)


class SupportLogTest(MainRoadCase):
    def test_the_log_after_previews_and_a_ticket_holds_no_media_token(self):
        self.import_clips(["one.mp4", "two.mp4"], 2)
        sources = []
        for row in (0, 1, 0):
            self.js(CLICK, "[data-preview]", row)
            wait_for("the preview", lambda: self.js(
                "const v = document.querySelector('[data-player]');"
                "return v.currentSrc !== arguments[0] && v.currentTime > 0.2;",
                sources[-1] if sources else ""), timeout=120, detail=lambda: self.js(
                    "const v = document.querySelector('[data-player]');"
                    "return [v.currentSrc, v.currentTime, v.readyState, v.networkState];"))
            sources.append(self.js("return document.querySelector('[data-player]').currentSrc"))
        token = urllib.parse.urlparse(sources[0]).path.split("/")[1]
        self.assertEqual(len(token), 32, sources[0])
        # The page sends its records in batches, the first a few seconds after it was logged.
        wait_for("the page's records of the previews",
                 lambda: "Showing video:" in self.desktop.log_text())
        submit_ticket(self)

        logs = os.path.join(self.desktop.work_dir, "logs")
        names = os.listdir(logs)
        self.assertTrue(any(n.endswith("_rCURRENT.log") for n in names), names)
        self.assertNotIn(token, self.desktop.log_text())
        mode = lambda path: stat.S_IMODE(os.stat(path).st_mode)
        self.assertEqual(mode(logs), 0o700)
        self.assertEqual(mode(self.desktop.work_dir), 0o700)
        for name in names:
            self.assertEqual(mode(os.path.join(logs, name)), 0o600, name)
