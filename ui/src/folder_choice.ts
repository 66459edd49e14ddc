// The folder choosers of the option panels: one folder, no start folder.
import { openFolder } from "./shell/dialog";

// The chosen folder; null when the dialog was cancelled or failed (logged with `failureLog`).
export async function chooseFolder(failureLog: string): Promise<string | null> {
  try {
    return await openFolder();
  } catch (err) {
    console.error(failureLog, err);
    return null;
  }
}
