import { afterEach, beforeEach } from "vitest";
import { installIntersectionObserver, installMatchMedia } from "./browser_fakes";
import { beginTest, endTest } from "./test_scope";

installMatchMedia();
beforeEach(({ signal }) => {
  installIntersectionObserver();
  beginTest(signal);
});
afterEach(() => endTest());
