// The end of the program's life: asked for by the window's close request and the title bar.
import { translate } from "./i18n";
import { stopFfmpeg } from "./shell/commands";
import { askYesNo } from "./shell/dialog";
import { exitProcess } from "./shell/process";

// Stops every running rendering process, then ends the program with exit code 0.
export async function shutdown(): Promise<void> {
  await stopFfmpeg();
  await exitProcess(0);
}

export async function confirmExit(): Promise<void> {
  if (await askYesNo(translate("exitConfirm"), translate("confirm"))) await shutdown();
}
