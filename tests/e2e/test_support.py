"""The support dialog in the real window against the service stand-in: a ticket written in the
dialog is created by the service and then listed under My Tickets."""

import json
import os
import subprocess

from harness import DesktopTest, Driver, wait_for

REAL_APP = os.environ.get("ZC_E2E_REAL_APP", "")
STANDIN = os.environ.get("ZC_E2E_STANDIN", "")

SET_VALUE = """
const box = document.querySelector(arguments[0]);
box.value = arguments[1];
box.dispatchEvent(new Event('input', {bubbles: true}));
"""
TEXTS = "return [...document.querySelectorAll(arguments[0])].map(e => e.textContent.trim());"


class SupportDialogCase(DesktopTest):
    def setUp(self):
        if not REAL_APP or not STANDIN:
            self.skipTest("ZC_E2E_REAL_APP or ZC_E2E_STANDIN is not set")
        super().setUp()
        service_dir = os.path.join(self.desktop.root, "service")
        os.makedirs(service_dir)
        # An offered update older than the program, so no update prompt comes up.
        service = subprocess.Popen(
            [STANDIN, "--dir", service_dir, "--update-version", "0.0.1"], env=self.desktop.env,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.desktop.processes.append(service)
        self.addCleanup(service.stdout.close)
        ready = json.loads(service.stdout.readline())
        self.desktop.env.update(SERVER_URL=ready["url"], ZEPHYRCAST_EXTRA_CA_FILE=ready["ca_file"])
        self.driver = Driver(self.desktop, app=REAL_APP)
        self.addCleanup(self.driver.quit)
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
