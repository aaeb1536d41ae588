"use strict";
(() => {
  let worker = null;
  const toParent = (data, transfer) => {
    window.parent.postMessage(data, "*", transfer);
  };
  // The ArrayBuffers held as `bytes` by the entries of data.files, each once.
  const transferOf = (data) => {
    const buffers = [];
    if (data !== null && typeof data === "object" && Array.isArray(data.files)) {
      for (const file of data.files) {
        const bytes = file !== null && typeof file === "object" ? file.bytes : undefined;
        if (bytes instanceof ArrayBuffer && !buffers.includes(bytes)) buffers.push(bytes);
      }
    }
    return buffers;
  };
  const start = (source) => {
    const url = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
    worker = new Worker(url);
    worker.onmessage = (event) => toParent(event.data, transferOf(event.data));
    worker.onerror = (event) => {
      event.preventDefault();
      toParent({ type: "crashed", message: typeof event.message === "string" ? event.message : "" }, []);
    };
    worker.onmessageerror = () => toParent({ type: "crashed", message: "message error" }, []);
  };
  window.addEventListener("message", (event) => {
    if (event.source !== window.parent) return;
    const data = event.data;
    if (data === null || typeof data !== "object") return;
    if (data.type === "start") {
      if (worker === null && typeof data.source === "string") start(data.source);
    } else if (data.type === "post") {
      if (worker !== null) worker.postMessage(data.message, Array.isArray(data.transfer) ? data.transfer : []);
    }
  });
  toParent({ type: "ready" }, []);
})();
