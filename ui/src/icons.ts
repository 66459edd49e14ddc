// The icons the page draws, registered one by one: the page script carries only these.
import { library, type IconDefinition } from "@fortawesome/fontawesome-svg-core";
import {
  faArrowLeft, faArrowRight, faArrowRightFromBracket, faArrowRightToBracket, faArrowsRotate, faBan, faCheck,
  faChevronDown, faChevronRight, faCircleCheck, faCircleExclamation, faCircleHalfStroke, faCircleInfo,
  faCopy, faCopyright, faDownload, faEye, faEyeSlash, faFileExport, faFileImport, faFileVideo, faFilm,
  faFolder, faFolderOpen, faFont, faGauge, faGlobe, faHeadset, faLightbulb, faMaximize, faMoon, faMusic,
  faObjectGroup, faPaperPlane, faPause, faPlay, faPlus, faRocket, faRotateLeft, faSquare, faSquareCheck,
  faStop, faSun, faTags, faTrash, faTriangleExclamation, faVideoSlash, faVolumeHigh, faVolumeXmark,
  faWandMagicSparkles, faXmark,
} from "@fortawesome/free-solid-svg-icons";

export const PAGE_ICONS: readonly IconDefinition[] = [
  faArrowLeft, faArrowRight, faArrowRightFromBracket, faArrowRightToBracket, faArrowsRotate, faBan, faCheck,
  faChevronDown, faChevronRight, faCircleCheck, faCircleExclamation, faCircleHalfStroke, faCircleInfo,
  faCopy, faCopyright, faDownload, faEye, faEyeSlash, faFileExport, faFileImport, faFileVideo, faFilm,
  faFolder, faFolderOpen, faFont, faGauge, faGlobe, faHeadset, faLightbulb, faMaximize, faMoon, faMusic,
  faObjectGroup, faPaperPlane, faPause, faPlay, faPlus, faRocket, faRotateLeft, faSquare, faSquareCheck,
  faStop, faSun, faTags, faTrash, faTriangleExclamation, faVideoSlash, faVolumeHigh, faVolumeXmark,
  faWandMagicSparkles, faXmark,
];

export function registerIcons(): void {
  library.add(...PAGE_ICONS);
}
