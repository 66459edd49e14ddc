// The option panels, one module that the action pane fetches when it first shows them.
export { default as AudioOptions } from "./AudioOptions.vue";
export { default as BatchUniqueVideoOptions } from "./BatchUniqueVideoOptions.vue";
export { default as MetadataOptions } from "./MetadataOptions.vue";
export { default as RandomScalingOptions } from "./RandomScalingOptions.vue";
export { default as ScrollingTextOptions } from "./ScrollingTextOptions.vue";
export { default as VideoConcatOptions } from "./VideoConcatOptions.vue";
export { default as VideoEffectsOptions } from "./VideoEffectsOptions.vue";
export { default as VideoSpeedOptions } from "./VideoSpeedOptions.vue";
export { default as WatermarkOptions } from "./WatermarkOptions.vue";
