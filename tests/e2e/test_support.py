"""The support dialog in the real window against the service stand-in: a ticket written in the
dialog is created by the service and then listed under My Tickets."""

from harness import RealAppTest, wait_for

SET_VALUE = """
const box = document.querySelector(arguments[0]);
box.value = arguments[1];
box.dispatchEvent(new Event('input', {bubbles: true}));
"""
TEXTS = "return [...document.querySelectorAll(arguments[0])].map(e => e.textContent.trim());"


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
        self.click("[data-support]")
        wait_for("the form", lambda: self.js(
            "return document.querySelector('[data-support-dialog]').open"
            " && !!document.querySelector('[data-new-ticket]')"))
        self.js(SET_VALUE, "[data-subject]", "Export <b>stops</b> at 50 %")
        self.js(SET_VALUE, "[data-message]", "The batch ends early.\nSecond line.")
        wait_for("the submit button", lambda: self.js(
            "return !document.querySelector('[data-submit]').disabled"))
        self.click("[data-submit]")

        wait_for("the new ticket", lambda: self.js(TEXTS, "[data-detail-subject]") == [
            "Export <b>stops</b> at 50 %"], timeout=30)
        wait_for("its message", lambda: self.js(TEXTS, "[data-chat-text]") == [
            "The batch ends early.\nSecond line."])

        self.click("[data-back]")
        wait_for("the list", lambda: self.js(TEXTS, "[data-ticket-subject]") == [
            "Export <b>stops</b> at 50 %"], timeout=30)
        self.assertEqual(self.js(TEXTS, "[data-ticket-list] .badge"), ["Open"])
        self.assertEqual(self.js("return document.querySelectorAll('[data-ticket-list] b').length"),
                         0)
