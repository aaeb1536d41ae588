// Records what the window tests look at: policy violations and events.
window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => window.violations.push(e.violatedDirective));
window.received = [];
