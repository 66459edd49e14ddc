// Mounts a page component with what the start-up gives every component.
import { FontAwesomeIcon } from "@fortawesome/vue-fontawesome";
import { mount } from "@vue/test-utils";
import type { Component } from "vue";
import { i18n } from "../src/i18n";
import { registerIcons } from "../src/icons";

registerIcons();

export function mountPage(component: Component) {
  return mount(component, {
    attachTo: document.body,
    global: { plugins: [i18n], components: { "font-awesome-icon": FontAwesomeIcon } },
  });
}
