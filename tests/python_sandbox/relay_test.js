// The sandbox page's relay script, run in a fake frame: a parent window, Blob, object URLs and a Worker
// that record what happens. Usage: node relay_test.js <relay.js>
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const vm = require("node:vm");

const source = fs.readFileSync(process.argv[2], "utf8");

function frame() {
  const posted = [];  // what the page posts to its parent: [data, origin, transfer]
  const workers = [];
  const listeners = [];
  const parent = { postMessage: (data, origin, transfer) => posted.push([data, origin, transfer]) };
  class Blob {
    constructor(parts, options) {
      this.text = parts.join("");
      this.type = options.type;
    }
  }
  class Worker {
    constructor(url) {
      this.url = url;
      this.received = [];
      workers.push(this);
    }
    postMessage(message, transfer) {
      this.received.push([message, transfer]);
    }
  }
  const blobs = [];
  const URL = {
    createObjectURL(blob) {
      blobs.push(blob);
      return "blob:wexo-python://localhost/" + blobs.length;
    },
  };
  const window = {
    parent,
    addEventListener: (type, listener) => type === "message" && listeners.push(listener),
  };
  const context = vm.createContext({ window, Blob, Worker, URL, ArrayBuffer });
  vm.runInContext(source, context);
  const fromParent = (data) => listeners.forEach((l) => l({ source: parent, data }));
  const fromOther = (data) => listeners.forEach((l) => l({ source: {}, data }));
  return { posted, workers, blobs, fromParent, fromOther, ArrayBuffer: vm.runInContext("ArrayBuffer", context) };
}

const tests = {
  "ready is posted once at load, to any origin"() {
    const f = frame();
    assert.equal(f.posted.length, 1);
    assert.deepEqual(JSON.parse(JSON.stringify(f.posted[0][0])), { type: "ready" });
    assert.equal(f.posted[0][1], "*");
  },
  "start makes one worker from a text/javascript blob; a second start is ignored"() {
    const f = frame();
    f.fromParent({ type: "start", source: "postMessage(1)" });
    f.fromParent({ type: "start", source: "postMessage(2)" });
    assert.equal(f.workers.length, 1);
    assert.equal(f.blobs.length, 1);
    assert.equal(f.blobs[0].text, "postMessage(1)");
    assert.equal(f.blobs[0].type, "text/javascript");
    assert.equal(f.workers[0].url, "blob:wexo-python://localhost/1");
  },
  "start without text, post before start, other sources and non-objects are ignored"() {
    const f = frame();
    f.fromParent({ type: "post", message: "early" });
    f.fromParent({ type: "start", source: 42 });
    f.fromParent(null);
    f.fromParent("start");
    f.fromOther({ type: "start", source: "x" });
    assert.equal(f.workers.length, 0);
    f.fromParent({ type: "start", source: "x" });
    assert.equal(f.workers.length, 1);
    assert.deepEqual(f.workers[0].received, []);
  },
  "post hands message and transfer list to the worker"() {
    const f = frame();
    f.fromParent({ type: "start", source: "x" });
    const buffer = new f.ArrayBuffer(4);
    f.fromParent({ type: "post", message: { run: "1+1" }, transfer: [buffer] });
    f.fromParent({ type: "post", message: "plain", transfer: "not a list" });
    f.fromOther({ type: "post", message: "foreign" });
    const received = f.workers[0].received;
    assert.equal(received.length, 2);
    assert.deepEqual(received[0][0], { run: "1+1" });
    assert.equal(received[0][1][0], buffer);
    assert.equal(received[1][0], "plain");
    assert.equal(received[1][1].length, 0);
  },
  "worker messages go to the parent with the files' buffers transferred once each"() {
    const f = frame();
    f.fromParent({ type: "start", source: "x" });
    const a = new f.ArrayBuffer(1);
    const b = new f.ArrayBuffer(2);
    const data = { files: [{ bytes: a }, { bytes: b }, { bytes: a }, { bytes: "no" }, null, 7] };
    f.workers[0].onmessage({ data });
    f.workers[0].onmessage({ data: "text" });
    f.workers[0].onmessage({ data: { files: "none" } });
    assert.equal(f.posted.length, 4);
    assert.equal(f.posted[1][0], data);
    assert.equal(f.posted[1][1], "*");
    assert.equal(f.posted[1][2].length, 2);
    assert.equal(f.posted[1][2][0], a);
    assert.equal(f.posted[1][2][1], b);
    assert.equal(f.posted[2][0], "text");
    assert.equal(f.posted[2][2].length, 0);
    assert.equal(f.posted[3][2].length, 0);
  },
  "worker errors become crashed messages and their default handling is prevented"() {
    const f = frame();
    f.fromParent({ type: "start", source: "x" });
    let prevented = 0;
    f.workers[0].onerror({ message: "boom", preventDefault: () => prevented++ });
    f.workers[0].onerror({ preventDefault: () => prevented++ });
    f.workers[0].onmessageerror({});
    const plain = f.posted.slice(1).map(([data]) => JSON.parse(JSON.stringify(data)));
    assert.deepEqual(plain, [
      { type: "crashed", message: "boom" },
      { type: "crashed", message: "" },
      { type: "crashed", message: "message error" },
    ]);
    assert.equal(prevented, 2);
  },
};

let failed = 0;
for (const [name, test] of Object.entries(tests)) {
  try {
    test();
    console.log("ok   " + name);
  } catch (error) {
    failed++;
    console.log("FAIL " + name + "\n" + error.stack);
  }
}
process.exit(failed ? 1 : 0);
