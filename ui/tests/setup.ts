import { afterEach, beforeEach } from "vitest";
import { installMatchMedia } from "./browser_fakes";
import { beginTest, endTest } from "./test_scope";

installMatchMedia();
beforeEach(({ signal }) => beginTest(signal));
afterEach(() => endTest());
