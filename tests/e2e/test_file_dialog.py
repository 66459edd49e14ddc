"""Files and folders chosen in the program's file dialog, answered from the keyboard."""

import os
import threading

from harness import DesktopTest, Driver, wait_for


class DialogKeys:
    def answer_dialog(self, title, keys):
        """Waits until the dialog called `title` has the keyboard, then types `keys`: strings
        are typed, tuples are key presses."""
        run = self.desktop.run
        wait_for(f"the dialog {title}",
                 lambda: run(["xdotool", "getactivewindow", "getwindowname"]).strip() == title)
        pid = str(self.driver.app_pid())
        for key in keys:
            if isinstance(key, str):
                run(["xdotool", "type", key], check=True)
                continue
            # A key pressed while the location bar's completion list is shown goes to the
            # list, so wait until only the window and the dialog are left.
            wait_for("the completion list to close", lambda: len(
                run(["xdotool", "search", "--onlyvisible", "--pid", pid]).split()) == 2)
            run(["xdotool", "key", *key], check=True)


class FileDialogTest(DialogKeys, DesktopTest):
    def setUp(self):
        super().setUp()
        self.driver = Driver(self.desktop)
        self.addCleanup(self.driver.quit)
        wait_for("the page", lambda: self.driver.execute("return !!window.pageReady"))

    def test_dialog_opens_in_the_given_folder_and_answers_the_choice(self):
        folder = os.path.join(self.desktop.root, "files")
        os.makedirs(folder)
        for name in ("one.mp4", "two clip.mp4"):
            open(os.path.join(folder, name), "w").close()
        cases = [
            # A name typed in the location bar is taken from the starting folder.
            ("a file", {"directory": False, "multiple": True, "defaultPath": folder},
             [("ctrl+l",), "two clip.mp4", ("Return",)],
             ["ok", [os.path.join(folder, "two clip.mp4")]]),
            # Accepting at once answers the starting folder itself.
            ("a folder", {"directory": True, "multiple": False, "defaultPath": folder},
             [("Return",)], ["ok", folder]),
        ]
        for what, args, keys, answer in cases:
            with self.subTest(what):
                title = f"Choose {what}"
                reply = {}
                call = threading.Thread(target=lambda: reply.update(value=self.driver.invoke(
                    "shell:dialog.open", dict(args, title=title))))
                call.start()
                self.answer_dialog(title, keys)
                call.join(timeout=30)
                self.assertEqual(reply.get("value"), answer)
