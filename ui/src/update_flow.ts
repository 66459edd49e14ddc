// The title bar's update check: the application's own release first, then the helper-program
// list, whose "ffmpeg" package is downloaded into the work folder's tmp/ and extracted there.
import { ref, type Ref } from "vue";
import { errorText } from "./error_text";
import { i18n } from "./i18n";
import { runsUnfinished } from "./run_gate";
import { osType } from "./shell/app";
import { stopFfmpeg } from "./shell/commands";
import { showErrorBox } from "./shell/dialog";
import { grantPermission, unzipFile } from "./shell/file_commands";
import { makeDir, pathExists, removeFile } from "./shell/fs";
import { openUrl } from "./shell/opener";
import { appDataDir, joinPath } from "./shell/path";
import {
  checkLibsUpdate,
  checkTauriUpdate,
  downloadFile,
  installAndRelaunchUpdate,
  onDownloadFinished,
  onDownloadProgress,
  type CheckLibsResponse,
  type DownloadProgress,
  type LibInfo,
  type UpdateInfo,
} from "./shell/updates";
import { PRODUCT_SITE_ORIGIN } from "./site";
import { readLocal, readSession, removeLocal, writeLocal, writeSession } from "./storage";

export const CHECKED_KEY = "hasCheckedUpdate";
export const HELPER_PACKAGE = "ffmpeg";
const LIST_ACCEPTED = 20000;
const INSTALL_PAUSE_MS = 1000;
const CHECKING_UPDATE = "Checking update";
const UNZIPPING = "Unzipping ffmpeg.zip";
const ERROR_TITLE = "Error";
const HELPER_PROGRAMS = ["ffmpeg/bin/ffmpeg", "ffmpeg/bin/ffprobe", "ffmpeg/bin/ffplay"];
// The install stops every running ffmpeg, so it is refused while a batch or a preview runs.
const RENDERING = "videos are being made; click the version number to install once they are done";

export interface ModalHandle {
  show(): void;
  close(): void;
}

// What the flow drives of the title bar.
export interface UpdateFlowView {
  updateAvailable: Ref<boolean>;
  progressDialog: Ref<ModalHandle | null>;
  updateDialog: Ref<ModalHandle | null>;
}

export const noProgress = (): DownloadProgress => ({ filesize: 0, transfered: 0, transfer_rate: 0, percentage: 0 });

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// The remembered version of a package: "0" when absent, double quotes dropped.
export function rememberedVersion(key: string): string {
  return (readLocal(key) ?? "0").replaceAll('"', "");
}

// The archive's name is what follows the last "/" of its address, query included.
export function archiveName(downloadUrl: string): string {
  return downloadUrl.slice(downloadUrl.lastIndexOf("/") + 1);
}

// Why an archive name cannot be used as a file in tmp/, or null when it can.
function unusableArchiveName(name: string): string | null {
  if (name === "" || name === "." || name === ".." || (osType() === "windows" && name.includes("\\"))) {
    return `the archive name "${name}" is not a file name`;
  }
  return null;
}

// Why an address must not be downloaded from, or null when it uses https.
function unsafeDownloadUrl(url: string): string | null {
  try {
    if (new URL(url).protocol === "https:") return null;
  } catch {
    return `${url} is not a valid address`;
  }
  return `${url} does not use https`;
}

export function helperProgramPath(): string {
  return osType() === "windows" ? "ffmpeg/bin/ffmpeg.exe" : "ffmpeg/bin/ffmpeg";
}

export function downloadPageUrl(locale: string): string {
  const language = locale === "zh-CN" ? "zh" : locale;
  return `${PRODUCT_SITE_ORIGIN}${language === "en" ? "" : `/${language}`}/download`;
}

async function tellError(message: string): Promise<void> {
  try {
    await showErrorBox(message, ERROR_TITLE);
  } catch (err) {
    console.error("Failed to show the message box:", err);
  }
}

export function useUpdateFlow(view: UpdateFlowView) {
  const pendingUpdateInfo = ref<UpdateInfo | null>(null);
  let updateDialogResolver: ((yes: boolean) => void) | null = null;
  const needsManualInstall = ["macos", "linux"].includes(osType());
  const download_filename = ref("");
  const download_progress = ref<DownloadProgress>(noProgress());

  // A new check starts without the figures of a download that failed earlier.
  function openProgress(heading: string): void {
    download_filename.value = heading;
    download_progress.value = noProgress();
    view.progressDialog.value?.show();
  }

  function closeProgress(): void {
    view.progressDialog.value?.close();
  }

  async function listenDownloadEvents(): Promise<void> {
    await onDownloadProgress(({ payload }) => {
      download_progress.value = payload;
    });
    await onDownloadFinished(() => {
      console.info("download finished");
      download_progress.value = noProgress();
    });
  }

  function openUpdateDialog(info: UpdateInfo): Promise<boolean> {
    pendingUpdateInfo.value = info;
    view.updateDialog.value?.show();
    return new Promise((resolve) => {
      updateDialogResolver = resolve;
    });
  }

  function resolveUpdateDialog(yes: boolean): void {
    const resolve = updateDialogResolver;
    updateDialogResolver = null;
    pendingUpdateInfo.value = null;
    resolve?.(yes);
  }

  const handleUpdateConfirm = () => resolveUpdateDialog(true);
  const handleUpdateCancel = () => resolveUpdateDialog(false);

  async function openDownloadPage(): Promise<void> {
    await openUrl(downloadPageUrl(i18n.global.locale.value));
  }

  // Answers false when an accepted update was installed and the check is over.
  async function offerApplicationUpdate(): Promise<boolean> {
    try {
      const info = await checkTauriUpdate();
      if (!info.should_update) {
        view.updateAvailable.value = false;
        console.info("No update available");
        return true;
      }
      console.info(`Installing update ${info.version}, ${info.date}, ${info.body}`);
      closeProgress();
      view.updateAvailable.value = true;
      if (await openUpdateDialog(info)) {
        if (needsManualInstall) {
          await openDownloadPage();
        } else {
          await installAndRelaunchUpdate();
          return false;
        }
      }
    } catch (err) {
      console.warn("Application update check skipped:", err);
    }
    return true;
  }

  async function download_and_update_lib(lib: LibInfo, key: string): Promise<void> {
    download_filename.value = `Checking ${lib.name} update...`;
    const local = rememberedVersion(key);
    const dataDir = await appDataDir();
    const name = archiveName(lib.downloadUrl);
    const refusal = unusableArchiveName(name);
    if (refusal) return failDownload(key, refusal);
    const tmpDir = joinPath(dataDir, "tmp");
    await makeDir(tmpDir, true);
    const archivePath = joinPath(tmpDir, name);
    const archiveAtHand = await pathExists(archivePath);
    console.info(`check_file_update: ${lib.name} localversion: ${local} remoteVersion: ${lib.version}`);

    const needsDownload = !archiveAtHand || local !== lib.version;
    if (needsDownload) {
      const unsafe = unsafeDownloadUrl(lib.downloadUrl);
      if (unsafe) return failDownload(key, unsafe);
      console.info(`downloading ${lib.name} from ${lib.downloadUrl} to ${archivePath}`);
      try {
        await downloadFile(`${lib.downloadUrl}?t=${Date.now()}`, archivePath);
      } catch (err) {
        return failDownload(key, errorText(err), err);
      }
    } else {
      console.info(`${lib.name} no need to update`);
    }

    if (lib.name === HELPER_PACKAGE) {
      const installed = await pathExists(joinPath(dataDir, helperProgramPath()));
      if (needsDownload || !installed) {
        if (runsUnfinished()) {
          console.warn("Helper-program install postponed:", RENDERING);
          await tellError(`Install Error: ${RENDERING}`);
          return;
        }
        try {
          await install(archivePath, dataDir);
        } catch (err) {
          console.error(err);
          removeLocal(key);
          await removeFile(archivePath).catch(() => {});
          await tellError(`Install Error: ${errorText(err)}`);
          return;
        }
      }
    }
    writeLocal(key, lib.version);
  }

  async function failDownload(key: string, reason: string, err: unknown = reason): Promise<void> {
    console.error(err);
    removeLocal(key);
    await tellError(`Download Error: ${reason}`);
  }

  async function install(archivePath: string, dataDir: string): Promise<void> {
    download_filename.value = UNZIPPING;
    await stopFfmpeg();
    await pause(INSTALL_PAUSE_MS);
    await unzipFile(archivePath, dataDir);
    for (const program of HELPER_PROGRAMS) await grantPermission(program);
  }

  async function checkHelperPrograms(): Promise<void> {
    let answer: CheckLibsResponse;
    try {
      answer = await checkLibsUpdate();
      console.info("response:", answer);
    } catch (err) {
      console.error(err);
      closeProgress();
      await tellError("Check Update Error");
      return;
    }
    if (answer.code !== LIST_ACCEPTED) {
      closeProgress();
      await tellError("Failed to check for updates");
      return;
    }
    for (const lib of answer.data?.libs ?? []) {
      if (lib.name === HELPER_PACKAGE) await download_and_update_lib(lib, HELPER_PACKAGE);
    }
    closeProgress();
    writeSession(CHECKED_KEY, "true");
  }

  async function check_update(force = false): Promise<void> {
    if (readSession(CHECKED_KEY) && !force) return;
    try {
      openProgress(CHECKING_UPDATE);
      if (!(await offerApplicationUpdate())) return;
      openProgress(CHECKING_UPDATE);
      await checkHelperPrograms();
    } catch (err) {
      console.error("The update check ended:", err);
      closeProgress();
    }
  }

  return {
    pendingUpdateInfo,
    needsManualInstall,
    download_filename,
    download_progress,
    listenDownloadEvents,
    check_update,
    handleUpdateConfirm,
    handleUpdateCancel,
  };
}
