// How an option panel works with the pane that holds its group: the panel keeps its own copy
// of the fields, copies the group in whenever the pane's group changes (applying its
// fallbacks), and hands all its fields over whenever one of them changes after that. Copying
// in hands nothing back.
import { reactive, toRaw, watch } from "vue";
import type { OptionGroup } from "./option_groups";
import { copyFieldsIn, type FieldFallbacks } from "./panel_fields";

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

// The fields of a panel that shows one group: filled from the `options` it is given through
// `fallbacks`, handed back as "update:options".
export function useGroupFields(
  props: { options: OptionGroup },
  emit: (event: "update:options", group: OptionGroup) => void,
  fallbacks: FieldFallbacks,
): OptionGroup {
  const fields = reactive<OptionGroup>({});
  usePanelGroup(
    fields,
    () => props.options,
    (given) => copyFieldsIn(fields, given, fallbacks),
    (group) => emit("update:options", group),
  );
  return fields;
}
