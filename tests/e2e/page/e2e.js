// Records what the window tests look at: policy violations and events.
window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => window.violations.push(e.violatedDirective));
window.received = [];
// Asked to (sessionStorage "listen"), the page subscribes as it loads, as the client does, and records what
// reaches its handlers.
window.deliveries = [];
if (sessionStorage.getItem("listen")) {
  window.listening = Promise.all(
    ["window:zoom", "menu:action"].map((name) => window.__ipc.listen(name, (e) => window.deliveries.push(e.event))),
  );
}
