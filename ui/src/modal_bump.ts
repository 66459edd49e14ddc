// A press on an open modal dialog's backdrop replays the short bump of its box.
export function bumpModalBox(event: Event): void {
  const dialog = event.target;
  if (!(dialog instanceof HTMLDialogElement) || !dialog.open || !dialog.classList.contains("modal")) return;
  const box = [...dialog.children].find((child) => child.classList.contains("modal-box"));
  if (!(box instanceof HTMLElement)) return;
  box.classList.remove("modal-box-bump");
  void box.offsetWidth;
  box.classList.add("modal-box-bump");
  box.addEventListener("animationend", () => box.classList.remove("modal-box-bump"), { once: true });
}
