from harness import RealAppTest, Window, wait_for


class RealPageTest(RealAppTest):
    """The program with the real page compiled in: the page shows the window and reaches the
    shell and the back end."""

    def test_the_page_shows_the_window_and_talks_to_the_shell(self):
        driver = self.start_checked()
        window = Window(self.desktop, wait_for("the program", driver.app_pid))
        wait_for("the page to show the window", window.mapped, timeout=60)
        wait_for("the maximised state", window.maximized)
        self.assertTrue(window.undecorated())
        self.assertEqual(driver.url(), "zc://localhost/index.html")
        wait_for("the version in the title bar", lambda: "v1.7.2" in driver.execute(
            "return document.body.innerText"), timeout=30)
        # The style sheets are written in ASCII: their escapes read as the characters.
        contents = driver.execute(
            "const text = [...document.styleSheets].flatMap(s => [...s.cssRules])"
            ".map(r => r.cssText).join('');"
            "return [...new Set(text.match(/--tw-content: \"[^\"]*\"/g))];")
        self.assertIn('--tw-content: "\u2714\ufe0e"', contents)
        self.assertIn('--tw-content: "\u2212"', contents)
        status, token = driver.invoke("ffmpeg_batch_token")
        self.assertEqual(status, "ok")
        self.assertEqual(driver.invoke("stop_ffmpeg")[0], "ok")
        self.assertEqual(driver.invoke("ffmpeg_batch_token"), ["ok", token + 1])
        self.assertEqual(driver.invoke("shell:window.set_size", {"width": 1, "height": 1}),
                         ["error", "shell:window.set_size not allowed"])
