// The icons the page draws, listed one by one so that the page script carries only these, and
// the component that draws them. It writes the markup of the icon library's own component (so the
// library's style sheet applies unchanged) without loading that library's code at start.
import * as solid from "@fortawesome/free-solid-svg-icons";
import type { IconDefinition } from "@fortawesome/free-solid-svg-icons";
import { h, type FunctionalComponent } from "vue";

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

const BY_NAME = new Map<string, IconDefinition>(PAGE_ICONS.map((icon) => [icon.iconName, icon]));

export function pageIcon(name: string): IconDefinition | undefined {
  return BY_NAME.get(name);
}

// A functional component: the page draws many icons at start and they keep no state.
export const PageIcon: FunctionalComponent<{ icon: string; spin?: boolean }> = (props) => {
  const found = pageIcon(props.icon);
  if (!found) {
    console.error(`Icon not registered: ${props.icon}`);
    return null;
  }
  const [width, height, , , path] = found.icon;
  return h(
    "svg",
    {
      class: ["svg-inline--fa", `fa-${found.iconName}`, { "fa-spin": props.spin }],
      "data-prefix": found.prefix,
      "data-icon": found.iconName,
      role: "img",
      viewBox: `0 0 ${width} ${height}`,
      "aria-hidden": "true",
    },
    [h("path", { class: "", fill: "currentColor", d: Array.isArray(path) ? path.join(" ") : path })],
  );
};
PageIcon.props = {
  icon: { type: String, required: true },
  spin: { type: Boolean, default: false },
};
