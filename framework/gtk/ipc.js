// The page side of the command bridge, injected into the top frame before the page's own scripts.
(() => {
  "use strict";
  if (window.__ipc) return;

  const listeners = new Map();
  const channels = new Map();
  // Handler and channel numbers start at random for each page, so that what the shell still sends to an
  // earlier page's numbers finds nothing here. A JavaScript number holds them exactly (below 2^53).
  let nextId = crypto.getRandomValues(new Uint32Array(1))[0] * 2 ** 20 + 1;

  class Channel {
    constructor(onmessage) {
      this.id = nextId++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    close() {
      channels.delete(this.id);
    }
    toJSON() {
      return `__CHANNEL__:${this.id}`;
    }
  }

  // Calls a command. Resolves with the JSON reply, or an ArrayBuffer for a raw reply; rejects with the
  // rejection value.
  async function invoke(cmd, args = {}, options = {}) {
    const headers = new Headers(options.headers || {});
    let body;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      body = args;
      headers.set("Content-Type", "application/octet-stream");
    } else {
      body = JSON.stringify(args);
      headers.set("Content-Type", "application/json");
    }
    const response = await fetch(`ipc://localhost/${encodeURIComponent(cmd)}`, { method: "POST", body, headers });
    const type = response.headers.get("Content-Type") || "";
    const value = type.startsWith("application/json") ? await response.json() : await response.arrayBuffer();
    if (!response.ok) throw value;
    return value;
  }

  // Subscribes to an event; resolves with a function that ends the subscription.
  async function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, handler);
    const eventId = await invoke("plugin:event|listen", { event, handler: id });
    return async () => {
      listeners.delete(id);
      await invoke("plugin:event|unlisten", { event, eventId });
    };
  }

  // Messages from the shell: events and channel messages.
  function receive(message) {
    if (message.kind === "event") {
      const handler = listeners.get(message.handler);
      if (handler) handler({ event: message.event, id: message.id, payload: message.payload });
    } else if (message.kind === "channel") {
      const channel = channels.get(message.id);
      if (channel) channel.onmessage(message.message);
    }
  }

  Object.defineProperty(window, "__ipc", {
    value: Object.freeze({ invoke, listen, Channel, receive }),
    writable: false,
    configurable: false,
  });
})();
