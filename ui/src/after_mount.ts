// Renders its content right after the page has mounted instead of with it: for parts that are
// not on screen at start (closed dialogs and menus). The root component asks for the window to be
// shown when it is mounted, so the window is shown without waiting for these parts, which are
// rendered while it appears.
import { defineComponent, onMounted, ref } from "vue";

export const AfterMount = defineComponent({
  name: "AfterMount",
  setup(_props, { slots }) {
    const rendered = ref(false);
    onMounted(() => {
      rendered.value = true;
    });
    return () => (rendered.value ? slots.default?.() : null);
  },
});
