// Mounts one option panel with the group it is given and records what it hands over.
import { mount, type VueWrapper } from "@vue/test-utils";
import type { Component } from "vue";
import { i18n } from "../src/i18n";
import { PageIcon } from "../src/icons";

export type Group = Record<string, unknown>;

export interface MountedPanel {
  wrapper: VueWrapper;
  // The groups handed over so far, in order.
  handedOver: () => Group[];
}

export function mountPanel(component: Component, props: Record<string, unknown>): MountedPanel {
  const wrapper = mount(component, {
    props,
    attachTo: document.body,
    global: { plugins: [i18n], components: { "font-awesome-icon": PageIcon } },
  });
  return { wrapper, handedOver: () => (wrapper.emitted("update:options") ?? []).map((args) => args[0] as Group) };
}
