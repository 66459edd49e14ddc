// Test page: shows the window once loaded, records delivered events and keeps a counter in
// localStorage across runs.
const shell = window.__ZC_SHELL__;
window.received = [];
shell.deliver = (event, payload) => window.received.push({ event, payload });
const runs = Number(localStorage.getItem("e2e.runs") || "0") + 1;
localStorage.setItem("e2e.runs", String(runs));
document.getElementById("app").textContent = `runs ${runs}`;
window.pageReady = shell.invoke("shell:window.show", {});
// Every start of the page leaves a line in the log once a call of it has been answered.
window.pageReady.then(() =>
  shell.invoke("write_frontend_logs", {
    records: [{ level: "info", message: `e2e page ready, run ${runs}` }],
  }),
);
