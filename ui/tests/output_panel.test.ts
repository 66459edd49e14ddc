import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { nextTick, reactive } from "vue";
import BatchUniqueVideoOptions from "../src/components/BatchUniqueVideoOptions.vue";
import { deferred } from "./fake_files";
import { installFakeShell, settle, type FakeShell } from "./fake_shell";
import { mountPage } from "./mount_page";
import { mount } from "@vue/test-utils";
import { i18n } from "../src/i18n";
import { PageIcon } from "../src/icons";

type Group = Record<string, unknown>;

describe("BatchUniqueVideoOptions", () => {
  let shell: FakeShell;
  let wrapper: ReturnType<typeof mountPage>;

  function mountPanel(options: Group) {
    wrapper = mount(BatchUniqueVideoOptions, {
      props: { options },
      attachTo: document.body,
      global: { plugins: [i18n], components: { "font-awesome-icon": PageIcon } },
    });
  }
  const handedOver = () => (wrapper.emitted("update:options") ?? []).map((args) => args[0] as Group);

  beforeEach(() => {
    shell = installFakeShell();
    shell.on("detect_encoders", () => []);
    shell.on("open_dir", () => null);
  });
  afterEach(() => wrapper.unmount());

  it("fills in the default folder once and hands the group over in field order", async () => {
    mountPanel({ outputCount: 1, outputDirectory: "", concurrency: 2, encoder: "auto" });
    await settle();
    expect(handedOver()).toEqual([{ outputCount: 1, outputDirectory: "/data/zc/OutputVideos", concurrency: 2, encoder: "auto" }]);
    expect(Object.keys(handedOver()[0])).toEqual(["outputCount", "outputDirectory", "concurrency", "encoder"]);
  });

  it("copies a group in without handing it back, keeping its own values for empty ones", async () => {
    const options = reactive<Group>({ outputCount: 3, outputDirectory: "/out", concurrency: 4, encoder: "h264_qsv" });
    mountPanel(options);
    await settle();
    options.concurrency = 0;
    options.encoder = "";
    options.outputCount = "";
    await nextTick();
    expect(handedOver()).toEqual([]);
    await wrapper.find("[data-output-count]").setValue("7");
    expect(handedOver()).toEqual([{ outputCount: 7, outputDirectory: "/out", concurrency: 4, encoder: "h264_qsv" }]);
  });

  it("keeps the parallel jobs within 1 to 8 on commit", async () => {
    mountPanel({ outputCount: 1, outputDirectory: "/out", concurrency: 2, encoder: "auto" });
    await settle();
    const cases: [string, number][] = [
      ["12", 8],
      ["0", 1],
      ["", 1],
      ["2.6", 3],
      ["-3", 1],
      ["5", 5],
    ];
    for (const [typed, expected] of cases) {
      const box = wrapper.find("[data-concurrency]");
      await box.setValue(typed);
      await box.trigger("change");
      expect(handedOver().at(-1)?.concurrency, typed).toBe(expected);
    }
  });

  it("tells the detection state and lists the detected encoders", async () => {
    const detection = deferred<string[]>();
    shell.on("detect_encoders", () => detection.promise);
    mountPanel({ outputCount: 1, outputDirectory: "/out", concurrency: 2, encoder: "h264_amf" });
    await settle();
    expect(wrapper.find("[data-encoder-status]").text()).toBe("Detecting hardware encoders…");
    expect(wrapper.findAll("[data-encoder] option").map((o) => o.attributes("value"))).toEqual(["auto", "cpu"]);
    detection.resolve(["h264_nvenc", "h264_vaapi"]);
    await settle();
    expect(wrapper.find("[data-encoder-status]").text()).toBe("Hardware encoder available: NVIDIA NVENC, h264_vaapi");
    expect(wrapper.findAll("[data-encoder] option").map((o) => o.text())).toEqual([
      "Automatic (hardware if available)",
      "CPU (software)",
      "NVIDIA NVENC",
      "h264_vaapi",
    ]);
    expect(handedOver()).toEqual([]);
    // The chosen encoder's label is the field's tooltip, as a narrow field cuts it.
    for (const [value, label] of [
      ["h264_nvenc", "NVIDIA NVENC"],
      ["cpu", "CPU (software)"],
      ["auto", "Automatic (hardware if available)"],
    ]) {
      await wrapper.find("[data-encoder]").setValue(value);
      expect(wrapper.find("[data-encoder]").attributes("title")).toBe(label);
    }
  });

  it("falls back to the CPU text when detection fails", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    shell.on("detect_encoders", () => Promise.reject("ffmpeg binary not found at: /x"));
    mountPanel({ outputCount: 1, outputDirectory: "/out", concurrency: 2, encoder: "auto" });
    await settle();
    expect(wrapper.find("[data-encoder-status]").text()).toBe("No hardware encoder found; videos are encoded on the CPU.");
    expect(warn).toHaveBeenCalledWith("Encoder detection unavailable:", "ffmpeg binary not found at: /x");
  });

  it("starts the encoder detection also when the work folder cannot be looked up", async () => {
    shell.on("shell:path.app_data_dir", () => Promise.reject("no home folder"));
    shell.on("detect_encoders", () => ["h264_qsv"]);
    const failures: unknown[] = [];
    wrapper = mount(BatchUniqueVideoOptions, {
      props: { options: { outputCount: 1, outputDirectory: "", concurrency: 2, encoder: "auto" } },
      attachTo: document.body,
      global: {
        plugins: [i18n],
        components: { "font-awesome-icon": PageIcon },
        config: { errorHandler: (err) => void failures.push(err) },
      },
    });
    await settle();
    expect(shell.argsOf("detect_encoders")).toHaveLength(1);
    expect(wrapper.find("[data-encoder-status]").text()).toBe("Hardware encoder available: Intel Quick Sync");
    expect(failures).toEqual(["no home folder"]);
  });

  it("shortens a long folder, opens it on a click and takes a chosen folder", async () => {
    const long = "/" + "a".repeat(19) + "b".repeat(21);
    mountPanel({ outputCount: 1, outputDirectory: long, concurrency: 2, encoder: "auto" });
    await settle();
    expect(long).toHaveLength(41);
    expect(wrapper.find("[data-output-directory]").text()).toBe(long.slice(0, 20) + "..." + long.slice(-20));
    // A real button, so that the keyboard reaches it.
    const link = wrapper.find("[data-output-directory]").element as HTMLButtonElement;
    expect([link.tagName, link.type]).toEqual(["BUTTON", "button"]);
    await wrapper.find("[data-output-directory]").trigger("click");
    expect(shell.argsOf("open_dir")).toEqual([{ path: long }]);

    shell.on("shell:dialog.open", () => "/chosen");
    await wrapper.find("[data-browse]").trigger("click");
    await settle();
    expect(shell.argsOf("shell:dialog.open")).toEqual([{ directory: true, multiple: false, defaultPath: long }]);
    expect(handedOver().at(-1)?.outputDirectory).toBe("/chosen");
  });
});
