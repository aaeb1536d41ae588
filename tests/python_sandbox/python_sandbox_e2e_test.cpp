// The sandbox page in the real window under Xvfb: an iframe of the app's page loads it, gets "ready",
// starts one worker from source text, relays messages both ways, and the worker cannot reach the network.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using nlohmann::json;

// Page-side helpers: a frame of the sandbox page and a queue of what it posts.
constexpr const char* kOpenFrame = R"JS(
  window.sandboxed = [];
  window.nextSandboxed = () => new Promise((resolve, reject) => {
    const take = () => {
      if (window.sandboxed.length) return resolve(window.sandboxed.shift());
      if (Date.now() > deadline) return reject(new Error("nothing from the sandbox"));
      setTimeout(take, 20);
    };
    const deadline = Date.now() + 10000;
    take();
  });
  window.addEventListener("message", (e) => {
    if (window.frame && e.source === window.frame.contentWindow) window.sandboxed.push(e.data);
  });
  window.frame = document.createElement("iframe");
  window.frame.sandbox = "allow-scripts";
  window.frame.src = "wexo-python://localhost/";
  document.body.appendChild(window.frame);
  return await window.nextSandboxed();
)JS";

constexpr const char* kWorker = R"JS(
  onmessage = async (e) => {
    if (e.data === "fetch") {
      try { await fetch("wexo://localhost/e2e.js"); postMessage({fetch: "ok"}); }
      catch (err) { postMessage({fetch: "failed"}); }
      return;
    }
    if (e.data && e.data.bytes) {
      const bytes = e.data.bytes;
      postMessage({files: [{name: "a", bytes}], length: bytes.byteLength});
      return;
    }
    postMessage({echo: e.data});
  };
  postMessage({started: true});
)JS";

class Sandbox : public e2e::WindowTest {};

TEST_F(Sandbox, FrameRelaysToOneWorkerThatHasNoNetwork) {
  EXPECT_EQ(js(kOpenFrame), json({{"type", "ready"}}));

  // "post" before "start" does nothing; "start" twice starts one worker.
  const std::string post = "window.frame.contentWindow.postMessage(";
  js(post + "{type: 'post', message: 'too early'}, '*'); return true;");
  js(post + "{type: 'start', source: " + json(kWorker).dump() + "}, '*');" + post +
     "{type: 'start', source: " + json(kWorker).dump() + "}, '*'); return true;");
  EXPECT_EQ(js("return await window.nextSandboxed();"), json({{"started", true}}));

  js(post + "{type: 'post', message: {n: 1}}, '*'); return true;");
  EXPECT_EQ(js("return await window.nextSandboxed();"), json({{"echo", {{"n", 1}}}}));

  // Buffers travel both ways: the page transfers one in, the worker's files come back transferred.
  auto moved = js("const b = new Uint8Array([1, 2, 3]).buffer;" + post +
                  "{type: 'post', message: {bytes: b}, transfer: [b]}, '*', [b]);"
                  " const sent = b.byteLength; const back = await window.nextSandboxed();"
                  " return {sent, length: back.length, name: back.files[0].name,"
                  " bytes: Array.from(new Uint8Array(back.files[0].bytes))};");
  EXPECT_EQ(moved, json({{"sent", 0}, {"length", 3}, {"name", "a"}, {"bytes", {1, 2, 3}}}));

  js(post + "{type: 'post', message: 'fetch'}, '*'); return true;");
  EXPECT_EQ(js("return await window.nextSandboxed();"), json({{"fetch", "failed"}}));

  // Only the one worker ever answered: nothing else is waiting.
  EXPECT_EQ(js("await new Promise((r) => setTimeout(r, 300)); return window.sandboxed;"), json::array());
}

}  // namespace
