// How an option panel works with the pane that holds its group: the panel keeps its own copy
// of the fields, copies the group in whenever the pane's group changes (applying its
// fallbacks), and hands all its fields over whenever one of them changes after that. Copying
// in hands nothing back.
import { toRaw, watch } from "vue";
import type { OptionGroup } from "./option_groups";

export function usePanelGroup<F extends OptionGroup>(
  fields: F,
  group: () => OptionGroup,
  copyIn: (given: OptionGroup) => void,
  handOver: (fields: OptionGroup) => void,
): void {
  let copying = false;
  watch(
    group,
    (given) => {
      copying = true;
      try {
        copyIn(given);
      } finally {
        copying = false;
      }
    },
    { deep: true, immediate: true },
  );
  watch(
    fields,
    () => {
      if (!copying) handOver({ ...toRaw(fields) });
    },
    { deep: true, flush: "sync" },
  );
}
