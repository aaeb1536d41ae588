// Stand-in client: shows the app's version and calls any command by hand.
"use strict";

const PRODUCT = "Wexo";

function $(id) {
  return document.getElementById(id);
}

// A reply as text: JSON values as compact JSON, raw replies as their length.
function describe(value) {
  if (value instanceof ArrayBuffer) return `${value.byteLength} bytes`;
  if (ArrayBuffer.isView(value)) return `${value.byteLength} bytes`;
  const text = JSON.stringify(value);
  return text === undefined ? "null" : text;
}

function show(kind, value) {
  const reply = $("reply");
  reply.className = kind;
  reply.textContent = `${kind}: ${describe(value)}`;
}

function bridge() {
  return window.__ipc && typeof window.__ipc.invoke === "function" ? window.__ipc : null;
}

async function showVersion() {
  const label = $("version");
  const ipc = bridge();
  if (!ipc) {
    label.textContent = `${PRODUCT} (no command bridge)`;
    return;
  }
  try {
    const version = await ipc.invoke("plugin:app|version");
    label.textContent = `${PRODUCT} ${version}`;
  } catch (error) {
    label.textContent = `${PRODUCT} (version unknown: ${describe(error)})`;
  }
}

async function call(event) {
  event.preventDefault();
  const ipc = bridge();
  if (!ipc) {
    show("error", "no command bridge");
    return;
  }
  const cmd = $("cmd").value.trim();
  const text = $("args").value.trim();
  let args = {};
  if (text !== "") {
    try {
      args = JSON.parse(text);
    } catch (error) {
      show("error", `arguments are not JSON: ${error.message}`);
      return;
    }
  }
  const button = $("call");
  button.disabled = true;
  try {
    show("ok", await ipc.invoke(cmd, args));
  } catch (error) {
    show("error", error instanceof Error ? error.message : error);
  } finally {
    button.disabled = false;
  }
}

function start() {
  $("form").addEventListener("submit", call);
  // Ctrl+Enter (or Cmd+Enter) in the arguments calls too.
  $("args").addEventListener("keydown", (event) => {
    if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) $("form").requestSubmit();
  });
  showVersion();
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", start);
} else {
  start();
}
