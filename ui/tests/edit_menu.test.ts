import { beforeEach, describe, expect, it, vi } from "vitest";
import { findEditableField } from "../src/edit_field";
import { captureEditContext, editEntries, showEditMenu } from "../src/edit_menu";
import { installFakeShell, settle, type FakeShell } from "./fake_shell";

const FIELDS = `
  <textarea id="area">area text</textarea>
  <input id="untyped" value="plain">
  <input id="empty" type="" value="empty type">
  <input id="search" type="SEARCH" value="search">
  <input id="number" type="number" value="12">
  <input id="password" type="password" value="secret">
  <input id="readonly" readonly value="read only">
  <input id="disabled" disabled value="disabled">
  <input id="checkbox" type="checkbox">
  <input id="range" type="range">
  <div id="host" contenteditable="true"><p id="para">editable <b id="bold">text</b></p>
    <div contenteditable="false"><span id="locked">locked</span></div>
    <div contenteditable="bogus"><span id="inherits">inherits</span></div>
  </div>
  <label id="label">Label</label>
  <p id="outside">outside text</p>`;

const byId = (id: string) => document.getElementById(id)!;

function selectWithin(id: string): void {
  const range = document.createRange();
  range.selectNodeContents(byId(id));
  window.getSelection()!.removeAllRanges();
  window.getSelection()!.addRange(range);
}

function contextMenuOn(id: string): MouseEvent {
  const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
  byId(id).dispatchEvent(event);
  void showEditMenu(event);
  return event;
}

describe("edit menu", () => {
  let shell: FakeShell;
  let execCommand: ReturnType<typeof vi.fn>;

  beforeEach(() => {
    document.body.innerHTML = FIELDS;
    window.getSelection()!.removeAllRanges();
    shell = installFakeShell();
    execCommand = vi.fn(() => true);
    document.execCommand = execCommand as unknown as typeof document.execCommand;
  });

  it("finds the text field at a target", () => {
    const cases: [string, string | null][] = [
      ["area", "area"],
      ["untyped", "untyped"],
      ["empty", "empty"],
      ["search", "search"],
      ["number", "number"],
      ["password", "password"],
      ["readonly", "readonly"],
      ["checkbox", null],
      ["range", null],
      ["para", "host"],
      ["bold", "host"],
      ["locked", null],
      ["inherits", "host"],
      ["label", null],
      ["outside", null],
    ];
    const found = cases.map(([id]) => findEditableField(byId(id))?.id ?? null);
    expect(found).toEqual(cases.map(([, field]) => field));
    expect(findEditableField(byId("bold").firstChild)?.id).toBe("host");
  });

  it("enables the entries the field and the selection allow", () => {
    type Enabled = [cut: boolean, copy: boolean, paste: boolean, selectAll: boolean];
    const cases: [string, () => EventTarget, Enabled][] = [
      ["text field with a selection", () => selectField("untyped", 0, 3), [true, true, true, true]],
      ["text field without a selection", () => selectField("untyped", 2, 2), [false, false, true, true]],
      ["password field with a selection", () => selectField("password", 0, 3), [false, false, true, true]],
      ["read-only field with a selection", () => selectField("readonly", 0, 4), [false, true, false, true]],
      ["disabled field", () => byId("disabled"), [false, false, false, true]],
      ["number field", () => byId("number"), [false, false, true, true]],
      ["selected text outside any field", () => (selectWithin("outside"), byId("outside")), [false, true, false, false]],
      ["editable element with a selection", () => (selectWithin("bold"), byId("bold")), [true, true, true, true]],
    ];
    for (const [name, target, enabled] of cases) {
      window.getSelection()!.removeAllRanges();
      const entries = editEntries(captureEditContext(target()));
      expect(entries.map((e) => e.enabled), name).toEqual(enabled);
    }
  });

  function selectField(id: string, start: number, end: number): HTMLInputElement {
    const field = byId(id) as HTMLInputElement;
    field.setSelectionRange(start, end);
    return field;
  }

  it("shows no menu at all where there is no field and no selection", async () => {
    for (const id of ["label", "checkbox", "outside"]) {
      const event = contextMenuOn(id);
      await settle();
      expect(event.defaultPrevented, id).toBe(true);
    }
    expect(shell.commands()).toEqual([]);
  });

  it("leaves a request that another handler already cancelled alone", async () => {
    const event = new MouseEvent("contextmenu", { cancelable: true });
    event.preventDefault();
    selectWithin("outside");
    await showEditMenu(event);
    expect(shell.commands()).toEqual([]);
  });

  it("offers the translated entries with their keys and a separator before Select All", async () => {
    shell.on("shell:menu.popup", () => null);
    selectField("untyped", 0, 2);
    contextMenuOn("untyped");
    await settle();
    expect(shell.argsOf("shell:menu.popup")).toEqual([
      {
        items: [
          { id: "cut", text: "Cut", enabled: true, accelerator: "CmdOrCtrl+X" },
          { id: "copy", text: "Copy", enabled: true, accelerator: "CmdOrCtrl+C" },
          { id: "paste", text: "Paste", enabled: true, accelerator: "CmdOrCtrl+V" },
          { separator: true },
          { id: "selectAll", text: "Select All", enabled: true, accelerator: "CmdOrCtrl+A" },
        ],
      },
    ]);
  });

  it("pastes over the selection that existed before the menu opened", async () => {
    const field = selectField("untyped", 1, 4);
    shell.on("shell:clipboard.read_text", () => "XYZ");
    shell.on("shell:menu.popup", () => {
      byId("area").focus();
      field.setSelectionRange(0, 0);
      return "paste";
    });
    execCommand.mockImplementation(() => {
      expect(document.activeElement).toBe(field);
      expect([field.selectionStart, field.selectionEnd]).toEqual([1, 4]);
      return true;
    });
    contextMenuOn("untyped");
    await settle();
    expect(execCommand.mock.calls).toEqual([["insertText", false, "XYZ"]]);
  });

  it("inserts nothing when the clipboard cannot be read or is empty", async () => {
    for (const read of [() => Promise.reject("no clipboard"), () => ""]) {
      shell.on("shell:clipboard.read_text", read);
      shell.on("shell:menu.popup", () => "paste");
      contextMenuOn("untyped");
      await settle();
    }
    expect(execCommand).not.toHaveBeenCalled();
  });

  it("cuts and copies the selected text", async () => {
    selectField("untyped", 0, 3);
    shell.on("shell:clipboard.write_text", () => null);
    for (const action of ["copy", "cut"]) {
      shell.on("shell:menu.popup", () => action);
      contextMenuOn("untyped");
      await settle();
    }
    expect(shell.argsOf("shell:clipboard.write_text")).toEqual([{ text: "pla" }, { text: "pla" }]);
    expect(execCommand.mock.calls).toEqual([["delete"]]);
  });

  it("selects the whole field", async () => {
    const field = selectField("readonly", 2, 2);
    shell.on("shell:menu.popup", () => "selectAll");
    contextMenuOn("readonly");
    await settle();
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, field.value.length]);
  });

  it("logs a failed action and a failed menu", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    selectField("untyped", 0, 3);
    shell.on("shell:menu.popup", () => "copy");
    shell.on("shell:clipboard.write_text", () => Promise.reject("clipboard busy"));
    contextMenuOn("untyped");
    await settle();
    shell.on("shell:menu.popup", () => Promise.reject("no menu"));
    contextMenuOn("untyped");
    await settle();
    expect(error.mock.calls).toEqual([["Menu action failed", "clipboard busy"]]);
    expect(warn.mock.calls).toEqual([["Failed to show the edit menu", "no menu"]]);
  });
});
