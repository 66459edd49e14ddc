import { afterEach, beforeEach, describe, expect, it } from "vitest";
import SupportDialog from "../src/components/SupportDialog.vue";
import { i18n, setLocale } from "../src/i18n";
import { installDialogElement } from "./dialog_fake";
import { installFakeShell, settle, type FakeShell } from "./fake_shell";
import { LONG_TEST_MS } from "./test_scope";
import { deferred } from "./fake_files";
import { mountPage } from "./mount_page";

type Shown = { show(mode?: "new" | "list"): Promise<void> };

const ok = (data?: unknown) => ({ code: 20000, message: "ok", data });

const ticket = (id: string, status: string, messages: unknown[] = []) =>
  ok({ ticket: { id, status, subject: `Subject of ${id}` }, messages });

describe("SupportDialog", () => {
  let shell: FakeShell;
  let wrapper: ReturnType<typeof mountPage>;

  function mountDialog() {
    wrapper = mountPage(SupportDialog);
  }

  beforeEach(async () => {
    localStorage.clear();
    i18n.global.locale.value = "en";
    installDialogElement();
    shell = installFakeShell();
    shell.on("support_create_ticket", () => ok({ ticketId: "t7" }));
    shell.on("support_tickets", () => ok({ items: [] }));
    shell.on("support_ticket_detail", ({ ticketId }) => ticket(ticketId as string, "open"));
    shell.on("support_reply", () => ok());
    shell.on("support_close_ticket", () => ok());
    mountDialog();
  });
  afterEach(() => {
    wrapper.unmount();
  });

  const vm = () => wrapper.vm as unknown as Shown;
  const dialog = () => wrapper.find("dialog").element as HTMLDialogElement;
  const toasts = () =>
    shell
      .argsOf("shell:event.emit")
      .filter((call) => call.event === "NOTIFY")
      .map((call) => call.payload);
  const changed = () => wrapper.emitted("changed")?.length ?? 0;
  const submitButton = () => wrapper.find("[data-submit]").element as HTMLButtonElement;

  async function open(mode?: "new" | "list") {
    await vm().show(mode);
    await settle();
  }

  async function fillForm(subject: string, message: string, email = "") {
    await wrapper.find("[data-subject]").setValue(subject);
    await wrapper.find("[data-message]").setValue(message);
    await wrapper.find("[data-email]").setValue(email);
  }

  async function submit() {
    await wrapper.find("[data-new-ticket]").trigger("submit");
    await settle();
  }

  async function openDetail(id = "t1", messages: unknown[] = []) {
    shell.on("support_tickets", () => ok({ items: [{ id, status: "open", ticket_no: 1001, subject: "S" }] }));
    shell.on("support_ticket_detail", () => ticket(id, "open", messages));
    await open("list");
    await wrapper.find("[data-ticket]").trigger("click");
    await settle();
  }

  it("creates a ticket, remembers the address and opens the new ticket or the list", async () => {
    const cases: [string, boolean, string, unknown, string][] = [
      ["with the log and an address", true, "  me@example.org ", { ticketId: "t7" }, "support_ticket_detail"],
      ["without the log, snake-case id", false, "", { ticket_id: "t8" }, "support_ticket_detail"],
      ["reply without an id", true, "", {}, "support_tickets"],
    ];
    for (const [name, attachLog, email, data, next] of cases) {
      localStorage.clear();
      wrapper.unmount();
      mountDialog();
      await setLocale("zh-CN");
      shell.calls.length = 0;
      shell.on("support_create_ticket", () => ok(data));
      await open();
      await fillForm(" It crashes ", " After import \n", email);
      await wrapper.find("[data-attach-log]").setValue(attachLog);
      await submit();
      expect(shell.argsOf("support_create_ticket"), name).toEqual([
        { subject: " It crashes ", message: " After import \n", contactEmail: email.trim(), language: "zh-CN", attachLog },
      ]);
      expect(toasts(), name).toEqual([
        { type: "success", message: i18n.global.t("ticketCreated"), timeout: 4000 },
      ]);
      expect(changed(), name).toBe(1);
      expect(localStorage.getItem("supportContactEmail"), name).toBe(email ? email.trim() : null);
      expect(shell.commands().filter((cmd) => cmd.startsWith("support_")), name).toEqual([
        "support_create_ticket",
        next,
      ]);
      await wrapper.find("[data-tab='new']").trigger("click");
      expect((wrapper.find("[data-subject]").element as HTMLInputElement).value, name).toBe("");
      expect((wrapper.find("[data-message]").element as HTMLTextAreaElement).value, name).toBe("");
      expect((wrapper.find("[data-email]").element as HTMLInputElement).value, name).toBe(email.trim());
      expect((wrapper.find("[data-attach-log]").element as HTMLInputElement).checked, name).toBe(attachLog);
      i18n.global.locale.value = "en";
    }
  }, LONG_TEST_MS);

  it("opens the created ticket by the id the service gave", async () => {
    await open();
    await fillForm("s", "m");
    await submit();
    expect(shell.argsOf("support_ticket_detail")).toEqual([{ ticketId: "t7" }]);
    expect(wrapper.find("[data-detail-subject]").text()).toBe("Subject of t7");
  });

  it("allows a submit only when subject and message hold text", async () => {
    await open();
    expect((wrapper.find("[data-subject]").element as HTMLInputElement).maxLength).toBe(200);
    const cases: [string, string, boolean][] = [
      ["", "", false],
      ["   ", "message", false],
      ["subject", " \n\t ", false],
      ["subject", "message", true],
    ];
    for (const [subject, message, allowed] of cases) {
      await fillForm(subject, message);
      expect(submitButton().disabled, JSON.stringify([subject, message])).toBe(!allowed);
    }
    await fillForm(" ", "message");
    await submit();
    expect(shell.argsOf("support_create_ticket")).toEqual([]);
  });

  it("sends one ticket however often it is submitted while the first is under way", async () => {
    const answer = deferred<unknown>();
    shell.on("support_create_ticket", () => answer.promise);
    await open();
    await fillForm("s", "m");
    await submit();
    await submit();
    expect(shell.argsOf("support_create_ticket")).toHaveLength(1);
    expect(submitButton().disabled).toBe(true);
    expect(wrapper.find("[data-submit] .loading-spinner").exists()).toBe(true);
    answer.resolve(ok({ ticketId: "t7" }));
    await settle();
    expect(changed()).toBe(1);
    await wrapper.find("[data-tab='new']").trigger("click");
    expect(wrapper.find("[data-submit] .loading-spinner").exists()).toBe(false);
  });

  it("shows a refused or failed create as an error and keeps the form", async () => {
    const cases: [string, () => unknown, string][] = [
      ["refused with a message", () => ({ code: 40001, message: "subject and message are required" }), "subject and message are required"],
      ["refused without a message", () => ({ code: 50000 }), "Failed to load, please try again later"],
      ["not an envelope", () => null, "Failed to load, please try again later"],
      ["back-end error", () => Promise.reject("Failed to call client API"), "Failed to call client API"],
    ];
    await open();
    for (const [name, reply, text] of cases) {
      shell.calls.length = 0;
      shell.on("support_create_ticket", reply);
      await fillForm("Subject", "Message", "me@example.org");
      await submit();
      expect(toasts(), name).toEqual([{ type: "error", message: text, timeout: 4000 }]);
      expect((wrapper.find("[data-subject]").element as HTMLInputElement).value, name).toBe("Subject");
      expect(submitButton().disabled, name).toBe(false);
    }
    expect(changed()).toBe(0);
    expect(localStorage.getItem("supportContactEmail")).toBeNull();
  });

  it("lists the tickets with their status, number, subject and time", async () => {
    const when = new Date(2026, 0, 2, 3, 4, 5);
    shell.on("support_tickets", () =>
      ok({
        items: [
          { id: "a", status: "open", ticket_no: 1001, subject: "One", updated_at: String(when.getTime()) },
          { id: "b", status: "pending", ticket_no: "1002", subject: "Two", updated_at: when.toISOString() },
          { id: "c", status: "replied", ticket_no: 1003, subject: "Three", updated_at: "not a date" },
          { id: "d", status: "closed", ticket_no: 1004, subject: "Four" },
          { id: "e", status: "archived", ticket_no: 1005, subject: "<i>Five</i>", updated_at: when.getTime() },
        ],
      }),
    );
    await open("list");
    expect(shell.argsOf("support_tickets")).toEqual([{ page: 1 }]);
    const rows = wrapper.findAll("[data-ticket]").map((row) => [
      row.find(".badge").text(),
      row.find(".badge").classes().find((c) => c.startsWith("badge-") && c !== "badge-sm"),
      row.find("[data-ticket-no]").text(),
      row.find("[data-ticket-subject]").text(),
      row.find("[data-ticket-time]").text(),
    ]);
    const shown = when.toLocaleString();
    expect(rows).toEqual([
      ["Open", "badge-info", "#1001", "One", shown],
      ["In Progress", "badge-warning", "#1002", "Two", shown],
      ["Replied", "badge-success", "#1003", "Three", ""],
      ["Closed", "badge-ghost", "#1004", "Four", ""],
      ["Open", "badge-info", "#1005", "<i>Five</i>", shown],
    ]);
    expect(wrapper.find("[data-ticket-list] i").exists()).toBe(false);
    expect(wrapper.find("[data-no-tickets]").exists()).toBe(false);
  });

  it("says so when there are no tickets, also when the reply has no items", async () => {
    for (const data of [{ items: [] }, {}, undefined]) {
      shell.on("support_tickets", () => ok(data));
      await open("list");
      expect(wrapper.find("[data-no-tickets]").text(), JSON.stringify(data)).toBe("You have no tickets yet");
    }
  });

  it("keeps the rows of a refused list and spins the refresh while it loads", async () => {
    shell.on("support_tickets", () => ok({ items: [{ id: "a", status: "open", ticket_no: 1, subject: "One" }] }));
    await open("list");
    const answer = deferred<unknown>();
    shell.on("support_tickets", () => answer.promise);
    await wrapper.find("[data-refresh]").trigger("click");
    expect((wrapper.find("[data-refresh]").element as HTMLButtonElement).disabled).toBe(true);
    expect(wrapper.find("[data-refresh] svg").classes()).toContain("fa-spin");
    answer.resolve({ code: 40100, message: "not signed in" });
    await settle();
    expect(toasts()).toEqual([{ type: "error", message: "not signed in", timeout: 4000 }]);
    expect(wrapper.findAll("[data-ticket-subject]").map((s) => s.text())).toEqual(["One"]);
    expect((wrapper.find("[data-refresh]").element as HTMLButtonElement).disabled).toBe(false);
  });

  it("shows the conversation with the visible messages as text", async () => {
    const markup = '<img src="x" onerror="window.hacked = 1"><b>bold</b>\nsecond line';
    await openDetail("t1", [
      { id: 1, role: "customer", content: markup, created_at: "1767322800000" },
      { id: 2, role: "agent", content: "We are on it", created_at: "garbage" },
      { id: 3, role: "system", content: "Status changed" },
      { id: 4, role: "agent", content: "  \n " },
      { id: 5, role: "agent" },
    ]);
    expect(shell.argsOf("support_ticket_detail")).toEqual([{ ticketId: "t1" }]);
    const chats = wrapper.findAll("[data-chat]");
    expect(chats.map((chat) => [chat.classes("chat-end"), chat.find("[data-chat-header]").text()])).toEqual([
      [true, `You · ${new Date(1767322800000).toLocaleString()}`],
      [false, "Support Team ·"],
    ]);
    const bubble = chats[0].find("[data-chat-text]");
    expect(bubble.element.textContent).toBe(markup);
    expect(bubble.element.children).toHaveLength(0);
    expect(chats[0].find("[data-chat-text]").classes()).toContain("whitespace-pre-wrap");
    expect(wrapper.find("[data-detail-status]").text()).toBe("Open");
    expect(wrapper.find("[data-close-ticket]").exists()).toBe(true);
  });

  it("sends a reply, reports the change and reloads the ticket", async () => {
    await openDetail("t1");
    shell.on("support_ticket_detail", () => ticket("t1", "open", [{ id: 1, role: "customer", content: "Thanks" }]));
    shell.calls.length = 0;
    const send = () => wrapper.find("[data-send]").element as HTMLButtonElement;
    await wrapper.find("[data-reply]").setValue("  \n");
    expect(send().disabled).toBe(true);
    await wrapper.find("[data-reply]").setValue("Thanks");
    await wrapper.find("[data-send]").trigger("click");
    await settle();
    expect(shell.commands().filter((cmd) => cmd.startsWith("support_"))).toEqual(["support_reply", "support_ticket_detail"]);
    expect(shell.argsOf("support_reply")).toEqual([{ ticketId: "t1", message: "Thanks" }]);
    expect(changed()).toBe(1);
    expect((wrapper.find("[data-reply]").element as HTMLTextAreaElement).value).toBe("");
    expect(wrapper.findAll("[data-chat-text]").map((m) => m.text())).toEqual(["Thanks"]);
  });

  it("closes a ticket after OK only, reports the change and shows it closed", async () => {
    await openDetail("t1");
    shell.on("support_ticket_detail", () => ticket("t1", "closed"));
    for (const answer of [false, true]) {
      shell.calls.length = 0;
      shell.on("shell:dialog.message", () => answer);
      await wrapper.find("[data-close-ticket]").trigger("click");
      await settle();
      expect(shell.argsOf("shell:dialog.message"), String(answer)).toEqual([
        {
          title: "Close Ticket",
          message: "Close this ticket? You can still open a new one at any time.",
          kind: "info",
          buttons: "ok_cancel",
        },
      ]);
      expect(shell.argsOf("support_close_ticket"), String(answer)).toEqual(answer ? [{ ticketId: "t1" }] : []);
      expect(changed(), String(answer)).toBe(answer ? 1 : 0);
    }
    expect(wrapper.find("[data-detail-status]").text()).toBe("Closed");
    expect(wrapper.find("[data-close-ticket]").exists()).toBe(false);
    expect(wrapper.find("[data-reply]").exists()).toBe(true);
  });

  it("reports a refused or failed reply or close without a change and keeps the reply", async () => {
    const cases: [string, string, () => unknown, string][] = [
      ["reply refused", "support_reply", () => ({ code: 40400, message: "ticket not found" }), "ticket not found"],
      ["reply failed", "support_reply", () => Promise.reject("Message is required"), "Message is required"],
      ["close refused", "support_close_ticket", () => ({ code: 40300 }), "Failed to load, please try again later"],
      ["close failed", "support_close_ticket", () => Promise.reject("Invalid ticket id"), "Invalid ticket id"],
    ];
    await openDetail("t1");
    shell.on("shell:dialog.message", () => true);
    for (const [name, command, reply, text] of cases) {
      shell.calls.length = 0;
      shell.on(command, reply);
      await wrapper.find("[data-reply]").setValue("My answer");
      await wrapper.find(command === "support_reply" ? "[data-send]" : "[data-close-ticket]").trigger("click");
      await settle();
      expect(toasts(), name).toEqual([{ type: "error", message: text, timeout: 4000 }]);
      expect(shell.argsOf("support_ticket_detail"), name).toEqual([]);
      expect((wrapper.find("[data-reply]").element as HTMLTextAreaElement).value, name).toBe("My answer");
      expect((wrapper.find("[data-send]").element as HTMLButtonElement).disabled, name).toBe(false);
    }
    expect(changed()).toBe(0);
  }, LONG_TEST_MS);

  it("shows the ticket opened last when an earlier one answers late", async () => {
    const slow = deferred<unknown>();
    shell.on("support_tickets", () =>
      ok({
        items: [
          { id: "a", status: "open", ticket_no: 1, subject: "A" },
          { id: "b", status: "open", ticket_no: 2, subject: "B" },
        ],
      }),
    );
    shell.on("support_ticket_detail", ({ ticketId }) => (ticketId === "a" ? slow.promise : ticket("b", "replied")));
    await open("list");
    await wrapper.findAll("[data-ticket]")[0].trigger("click");
    await wrapper.find("[data-back]").trigger("click");
    await settle();
    await wrapper.findAll("[data-ticket]")[1].trigger("click");
    await settle();
    slow.resolve(ticket("a", "open"));
    await settle();
    expect(wrapper.find("[data-detail-subject]").text()).toBe("Subject of b");
    await wrapper.find("[data-reply]").setValue("For b");
    await wrapper.find("[data-send]").trigger("click");
    await settle();
    expect(shell.argsOf("support_reply")).toEqual([{ ticketId: "b", message: "For b" }]);
  });

  it("lets a reply's reload that ends after the user moved on to another ticket change nothing", async () => {
    const reply = deferred<unknown>();
    shell.on("support_tickets", () =>
      ok({
        items: [
          { id: "a", status: "open", ticket_no: 1, subject: "A" },
          { id: "b", status: "open", ticket_no: 2, subject: "B" },
        ],
      }),
    );
    shell.on("support_ticket_detail", ({ ticketId }) => ticket(ticketId as string, "open"));
    shell.on("support_reply", () => reply.promise);
    await open("list");
    await wrapper.findAll("[data-ticket]")[0].trigger("click");
    await settle();
    await wrapper.find("[data-reply]").setValue("For a");
    await wrapper.find("[data-send]").trigger("click");
    await wrapper.find("[data-back]").trigger("click");
    await settle();
    await wrapper.findAll("[data-ticket]")[1].trigger("click");
    await settle();
    await wrapper.find("[data-reply]").setValue("Draft for b");
    reply.resolve(ok());
    await settle();
    expect(changed()).toBe(1);
    expect(shell.argsOf("support_ticket_detail")).toEqual([{ ticketId: "a" }, { ticketId: "b" }]);
    expect(wrapper.find("[data-detail-subject]").text()).toBe("Subject of b");
    expect((wrapper.find("[data-reply]").element as HTMLTextAreaElement).value).toBe("Draft for b");
    await wrapper.find("[data-send]").trigger("click");
    await settle();
    expect(shell.argsOf("support_reply")).toEqual([
      { ticketId: "a", message: "For a" },
      { ticketId: "b", message: "Draft for b" },
    ]);
  });

  it("lets a list that answers after the user left it change nothing", async () => {
    const list = deferred<unknown>();
    shell.on("support_tickets", () => list.promise);
    void vm().show("list");
    await settle();
    await wrapper.find("[data-tab='new']").trigger("click");
    list.resolve(ok({ items: [{ id: "a", status: "open", ticket_no: 1, subject: "A" }] }));
    await settle();
    shell.on("support_tickets", () => new Promise(() => {}));
    await wrapper.find("[data-tab='list']").trigger("click");
    await settle();
    expect(wrapper.findAll("[data-ticket]")).toHaveLength(0);
  });

  it("takes an accepted ticket reply without data.ticket for a reply that is no service answer", async () => {
    const cases: [string, unknown][] = [
      ["no data", { code: 20000, message: "ok" }],
      ["no ticket", ok({ messages: [] })],
      ["ticket not an object", ok({ ticket: "a", messages: [] })],
    ];
    for (const [name, reply] of cases) {
      shell.calls.length = 0;
      shell.on("support_tickets", () => ok({ items: [{ id: "a", status: "open", ticket_no: 1, subject: "A" }] }));
      shell.on("support_ticket_detail", () => reply);
      await open("list");
      await wrapper.find("[data-ticket]").trigger("click");
      await settle();
      expect(toasts(), name).toEqual([{ type: "error", message: "Failed to load, please try again later", timeout: 4000 }]);
      expect(wrapper.find("[data-ticket-detail]").exists(), name).toBe(true);
      expect(wrapper.find("[data-detail-subject]").exists(), name).toBe(false);
      await wrapper.find("[data-back]").trigger("click");
      await settle();
    }
  }, LONG_TEST_MS);

  it("reopens with its state, fills the address from storage only when empty, and opens twice safely", async () => {
    localStorage.setItem("supportContactEmail", "stored@example.org");
    await open();
    expect(dialog().open).toBe(true);
    const email = () => (wrapper.find("[data-email]").element as HTMLInputElement).value;
    expect(email()).toBe("stored@example.org");
    await fillForm("Draft", "Text", "typed@example.org");
    await expect(vm().show("list")).resolves.toBeUndefined();
    await settle();
    expect(wrapper.find("[data-ticket-list]").exists()).toBe(true);
    await wrapper.find("[data-support-close]").trigger("click");
    expect(dialog().open).toBe(false);
    await open();
    expect((wrapper.find("[data-subject]").element as HTMLInputElement).value).toBe("Draft");
    expect(email()).toBe("typed@example.org");
  });

  it("shows the waiting answers on the My Tickets tab", async () => {
    for (const [count, badge] of [
      [0, null],
      [3, "3"],
      [120, "120"],
    ] as const) {
      await wrapper.setProps({ repliedCount: count });
      const shown = wrapper.find("[data-tab-badge]");
      expect(shown.exists() ? shown.text() : null, String(count)).toBe(badge);
    }
  });
});
