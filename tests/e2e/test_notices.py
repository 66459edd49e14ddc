"""Notices in the real window: long words and paths wrap inside their box."""

from harness import RealAppTest, wait_for

# The notice's box and its text: how wide their content is and how wide they are.
WIDTHS = """
const notice = [...document.querySelectorAll('[data-notice]')].find(n => n.innerText.trim() === arguments[0]);
if (!notice) return null;
const text = notice.querySelector('p');
return {box: [notice.scrollWidth, notice.clientWidth], text: [text.scrollWidth, text.clientWidth]};
"""


class NoticesTest(RealAppTest):
    def test_a_long_path_wraps_inside_its_notice(self):
        driver = self.start_app()
        wait_for("the page", lambda: driver.execute(
            "return !!document.querySelector('[data-add-videos]')"), timeout=60)
        path = "/home/user/.local/share/com.quandrell.zephyr-cast/" + "OutputVideos_" * 12
        path = path[:200]
        self.assertEqual(len(path), 200)
        for message in (f"Files saved to {path}", path):
            with self.subTest(message=message[:20]):
                self.assertEqual(driver.invoke("shell:event.emit", {
                    "event": "NOTIFY",
                    "payload": {"type": "success", "message": message, "timeout": 60000}})[0], "ok")
                widths = wait_for("the notice", lambda: driver.execute(WIDTHS, message))
                self.assertLessEqual(widths["box"][0], widths["box"][1], widths)
                self.assertLessEqual(widths["text"][0], widths["text"][1], widths)
