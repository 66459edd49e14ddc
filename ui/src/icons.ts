// The icons the page draws, registered one by one: the page script carries only these.
import { library, type IconDefinition } from "@fortawesome/fontawesome-svg-core";
import * as solid from "@fortawesome/free-solid-svg-icons";

export const PAGE_ICONS: readonly IconDefinition[] = [
  solid.faArrowLeft, solid.faArrowRight, solid.faArrowRightFromBracket, solid.faArrowRightToBracket,
  solid.faArrowsRotate, solid.faBan, solid.faCheck, solid.faChevronDown, solid.faChevronRight,
  solid.faCircleCheck, solid.faCircleExclamation, solid.faCircleHalfStroke, solid.faCircleInfo, solid.faCopy,
  solid.faCopyright, solid.faDownload, solid.faEye, solid.faEyeSlash, solid.faFileExport, solid.faFileImport,
  solid.faFileVideo, solid.faFilm, solid.faFolder, solid.faFolderOpen, solid.faFont, solid.faGauge,
  solid.faGlobe, solid.faHeadset, solid.faLightbulb, solid.faMaximize, solid.faMoon, solid.faMusic,
  solid.faObjectGroup, solid.faPaperPlane, solid.faPause, solid.faPlay, solid.faPlus, solid.faRocket,
  solid.faRotateLeft, solid.faSquare, solid.faSquareCheck, solid.faStop, solid.faSun, solid.faTags,
  solid.faTrash, solid.faTriangleExclamation, solid.faVideoSlash, solid.faVolumeHigh, solid.faVolumeXmark,
  solid.faWandMagicSparkles, solid.faXmark,
];

export function registerIcons(): void {
  library.add(...PAGE_ICONS);
}
