import { installCanvas, installMatchMedia } from "./browser_fakes";

installMatchMedia();
installCanvas();
