import { afterEach, beforeEach } from "vitest";
import { installCanvas, installMatchMedia } from "./browser_fakes";
import { beginTest, endTest } from "./test_scope";

installMatchMedia();
installCanvas();
beforeEach(({ signal }) => beginTest(signal));
afterEach(() => endTest());
