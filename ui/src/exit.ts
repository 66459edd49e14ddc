// The end of the program's life: asked for by the window's close request and the title bar.
import { translate } from "./i18n";
import { askToExit } from "./shell/process";

// On Yes the shell stops every running rendering process, then ends the program with exit code 0.
// `request` names the window's close request that asks.
export async function confirmExit(request?: number): Promise<void> {
  await askToExit(translate("exitConfirm"), translate("confirm"), request);
}
