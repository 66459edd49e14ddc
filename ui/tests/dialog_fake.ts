// jsdom has no modal dialogs: showModal and close as the web view's older behaviour has them,
// where a second showModal on an open dialog throws.
export function installDialogElement(): void {
  HTMLDialogElement.prototype.showModal = function (this: HTMLDialogElement) {
    if (this.open) throw new DOMException("The dialog is already open", "InvalidStateError");
    this.setAttribute("open", "");
  };
  HTMLDialogElement.prototype.close = function (this: HTMLDialogElement) {
    this.removeAttribute("open");
  };
}
