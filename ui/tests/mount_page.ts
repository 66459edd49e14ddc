// Mounts a page component with what the start-up gives every component.
import { mount } from "@vue/test-utils";
import type { Component } from "vue";
import { i18n } from "../src/i18n";
import { PageIcon } from "../src/icons";

export function mountPage(component: Component) {
  return mount(component, {
    attachTo: document.body,
    global: { plugins: [i18n], components: { "font-awesome-icon": PageIcon } },
  });
}
