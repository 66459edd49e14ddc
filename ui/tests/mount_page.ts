// Mounts a page component with what the start-up gives every component.
import { library } from "@fortawesome/fontawesome-svg-core";
import { fas } from "@fortawesome/free-solid-svg-icons";
import { FontAwesomeIcon } from "@fortawesome/vue-fontawesome";
import { mount } from "@vue/test-utils";
import type { Component } from "vue";
import { i18n } from "../src/i18n";

library.add(fas);

export function mountPage(component: Component) {
  return mount(component, {
    attachTo: document.body,
    global: { plugins: [i18n], components: { "font-awesome-icon": FontAwesomeIcon } },
  });
}
