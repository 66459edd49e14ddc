import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { bumpModalBox } from "../src/modal_bump";

describe("modal bump", () => {
  beforeEach(() => {
    document.body.innerHTML = `
      <dialog id="support" class="modal" open><div class="modal-box" id="box">box</div></dialog>
      <dialog id="closed" class="modal"><div class="modal-box" id="closed-box"></div></dialog>
      <dialog id="plain" open><div class="modal-box" id="plain-box"></div></dialog>`;
    document.addEventListener("pointerdown", bumpModalBox);
  });
  afterEach(() => document.removeEventListener("pointerdown", bumpModalBox));

  const press = (id: string) =>
    document.getElementById(id)!.dispatchEvent(new Event("pointerdown", { bubbles: true }));
  const bumped = (id: string) => document.getElementById(id)!.classList.contains("modal-box-bump");

  it("bumps the box of an open modal on a backdrop press only", () => {
    const cases: [string, string, boolean][] = [
      ["backdrop of an open modal", "support", true],
      ["inside the box", "box", false],
      ["a closed modal", "closed", false],
      ["a dialog that is no modal", "plain", false],
    ];
    const boxes: Record<string, string> = { support: "box", box: "box", closed: "closed-box", plain: "plain-box" };
    for (const [name, target, expected] of cases) {
      for (const box of Object.values(boxes)) document.getElementById(box)!.classList.remove("modal-box-bump");
      press(target);
      expect(bumped(boxes[target]), name).toBe(expected);
    }
  });

  it("replays the bump on every press and drops the class when it has run", () => {
    const box = document.getElementById("box")!;
    const observer = new MutationObserver(() => {});
    observer.observe(box, { attributeFilter: ["class"], attributeOldValue: true });
    press("support");
    press("support");
    // The class values the box went through, repeats merged.
    const values = [...observer.takeRecords().map((record) => record.oldValue), box.className];
    const states = values.filter((value, i) => value !== values[i - 1]);
    expect(states).toEqual(["modal-box", "modal-box modal-box-bump", "modal-box", "modal-box modal-box-bump"]);
    box.dispatchEvent(new Event("animationend"));
    expect(bumped("box")).toBe(false);
    observer.disconnect();
  });
});
