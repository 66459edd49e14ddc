"""Files and folders chosen in the program's file dialog, answered from the keyboard."""

import os
import threading
import time

from fuse_mounts import held_fuse
from harness import DesktopTest, Driver, wait_for


class DialogKeys:
    def answer_dialog(self, title, keys, timeout=30.0):
        """Waits until the dialog called `title` has the keyboard, then types `keys`: strings
        are typed, tuples are key presses."""
        run = self.desktop.run
        wait_for(f"the dialog {title}",
                 lambda: run(["xdotool", "getactivewindow", "getwindowname"]).strip() == title,
                 timeout=timeout)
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
        # Beside a plain name, two that are not UTF-8: stray bytes, and a Latin-1 name.
        odd = os.path.join(self.desktop.root, "odd")
        os.makedirs(odd)
        for name in (b"plain.mp4", b"bad\xff\xfename.mp4", "caf\u00e9.mp4".encode("latin-1")):
            open(os.path.join(os.fsencode(odd), name), "w").close()
        parent = os.path.join(self.desktop.root, "parent")
        os.makedirs(os.path.join(os.fsencode(parent), "caf\u00e9".encode("latin-1")))
        cases = [
            # A name typed in the location bar is taken from the starting folder.
            ("a file", {"directory": False, "multiple": True, "defaultPath": folder},
             [("ctrl+l",), "two clip.mp4", ("Return",)],
             ["ok", {"paths": [os.path.join(folder, "two clip.mp4")], "refused": []}]),
            # Accepting at once answers the starting folder itself.
            ("a folder", {"directory": True, "multiple": False, "defaultPath": folder},
             [("Return",)], ["ok", folder]),
            # Files whose paths the page cannot carry are refused by their display names.
            ("every file", {"directory": False, "multiple": True, "defaultPath": odd},
             [("ctrl+a",), ("Return",)],
             ["ok", {"paths": [os.path.join(odd, "plain.mp4")],
                     "refused": sorted(os.path.join(odd, name) for name in
                                       ("bad\ufffd\ufffdname.mp4", "caf\ufffd.mp4"))}]),
            # A folder whose path is not UTF-8, entered from the list, is refused with a text.
            ("a folder inside", {"directory": True, "multiple": False, "defaultPath": parent},
             [("Down",), ("Return",), ("Return",)],
             ["error", os.path.join(parent, "caf\ufffd")
              + " cannot be used: its path is not UTF-8"]),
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
                value = reply.get("value")
                if isinstance(value, list) and isinstance(value[1], dict):
                    value[1]["refused"].sort()
                self.assertEqual(value, answer)

    def test_a_starting_folder_that_does_not_answer_holds_neither_the_window_nor_the_dialog(self):
        backing = os.path.join(self.desktop.root, "backing")
        os.makedirs(os.path.join(backing, "clips"))
        with held_fuse(backing) as fuse:
            start = os.path.join(fuse.path, "clips")
            fuse.hold()
            title = "Choose from a folder that does not answer"
            self.driver.execute(
                "window.dialogAnswer = null;"
                "window.__ZC_SHELL__.invoke('shell:dialog.open', arguments[0])"
                ".then(v => { window.dialogAnswer = ['ok', v]; },"
                "      e => { window.dialogAnswer = ['error', e]; });"
                "return null", {"directory": True, "defaultPath": start, "title": title})
            self.assertTrue(fuse.wait_held(20), "the look at the starting folder did not wait")
            # The window answers while the starting folder is looked at.
            asked = time.monotonic()
            self.assertEqual(self.driver.invoke("shell:app.version")[0], "ok")
            self.assertLess(time.monotonic() - asked, 1)
            # The dialog opens without it well before the bound of a folder call; cancelled, it
            # answers that nothing was chosen.
            self.answer_dialog(title, [("Escape",)], timeout=15)
            self.assertEqual(
                wait_for("the dialog's answer", lambda: self.driver.execute(
                    "return window.dialogAnswer")), ["ok", None])
