// The page side of the command bridge, injected into the top frame before the page's own scripts.
(() => {
  "use strict";
  if (window.__ipc) return;

  // The shell reads a call's body only when the call carries this key, which no page script can see: the
  // engine cannot hand over some bodies (a Blob, a File, form data with a file), so every body goes out as
  // bytes this script made. The functions it calls are taken before any page script runs.
  const KEY = "__IPC_CALL_KEY__";
  const send = window.fetch.bind(window);
  const Bytes = Uint8Array;
  const isBuffer = (value) => value instanceof ArrayBuffer;
  const isView = ArrayBuffer.isView;
  const isBlob = (value) => value instanceof Blob;
  const blobBytes = Function.prototype.call.bind(Blob.prototype.arrayBuffer);
  const encoder = new TextEncoder();
  const encode = Function.prototype.call.bind(TextEncoder.prototype.encode);
  const entries = Object.entries;
  const encodeName = encodeURIComponent;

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

  // The call's body: a Blob's or a buffer's bytes as they are, anything else as JSON text.
  async function bodyOf(args) {
    if (isBlob(args)) return { bytes: new Bytes(await blobBytes(args)), raw: true };
    if (isBuffer(args)) return { bytes: new Bytes(args), raw: true };
    if (isView(args)) return { bytes: new Bytes(args.buffer, args.byteOffset, args.byteLength), raw: true };
    return { bytes: new Bytes(encode(encoder, JSON.stringify(args))), raw: false };
  }

  // Calls a command. Resolves with the JSON reply, or an ArrayBuffer for a raw reply; rejects with the
  // rejection value. A Blob or a buffer is sent as raw bytes.
  async function invoke(cmd, args = {}, options = {}) {
    const { bytes, raw } = await bodyOf(args);
    // No prototype: no page script sees these objects being read.
    const headers = { __proto__: null };
    const given = options.headers || {};
    for (const [name, value] of given instanceof Headers ? given : entries(given))
      headers[`${name}`.toLowerCase()] = value;
    headers["content-type"] = raw ? "application/octet-stream" : "application/json";
    headers["x-ipc-key"] = KEY;
    headers["x-ipc-length"] = `${bytes.byteLength}`;
    const init = { __proto__: null, method: "POST", body: bytes, headers };
    const response = await send(`ipc://localhost/${encodeName(`${cmd}`)}`, init);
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
