// The real window: no body a page can hand fetch ends the app. The bridge refuses a call from its method,
// command, frame and page before it looks at the body; an admitted call's body is read only when the page
// bridge sent it, and the page bridge sends every body as bytes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "harness.h"

namespace {

using nlohmann::json;

class Bodies : public e2e::WindowTest {
 protected:
  // The app still answers a call.
  void expect_alive() {
    EXPECT_EQ(js("return await window.__ipc.invoke('window_zoom');"), json({{"scale", 1}}));
  }
  // Every kind was answered: with `text` and status 400, or (the kinds in `engine_refuses`) by the engine
  // failing the fetch before it was sent.
  static void expect_refused(const json& answers, const json& text,
                             const std::set<std::string>& engine_refuses) {
    ASSERT_TRUE(answers.is_object()) << answers;
    for (const auto& kind : {"text", "buffer", "bytes", "view", "blob", "jsonBlob", "file", "form",
                             "formFile", "params", "stream"}) {
      ASSERT_TRUE(answers.contains(kind)) << kind;
      const auto& answer = answers[kind];
      if (engine_refuses.contains(kind)) {
        EXPECT_TRUE(answer.contains("error")) << kind << ": " << answer;
        continue;
      }
      EXPECT_EQ(answer.value("status", 0), 400) << kind << ": " << answer;
      EXPECT_EQ(json::parse(answer.value("text", "null")), text) << kind << ": " << answer;
    }
  }
  // Makes a srcdoc frame that runs the page's body sender, and answers what it reports.
  json from_frame(const std::string& sandbox) {
    return js(R"(
      const html = '<script src="wexo://localhost/bodies.js"></script>' +
                   '<script src="wexo://localhost/frame.js"></script>';
      const policy = window.framePolicy ||
          (window.framePolicy = window.trustedTypes
              ? trustedTypes.createPolicy("wexo-pdf", { createHTML: (s) => s }) : null);
      const frame = document.createElement("iframe");
      )" + sandbox +
              R"(
      const answered = new Promise((resolve) => {
        const listen = (e) => {
          if (e.source !== frame.contentWindow) return;
          window.removeEventListener("message", listen);
          resolve(e.data.answers);
        };
        window.addEventListener("message", listen);
        setTimeout(() => resolve("no answer"), 15000);
      });
      frame.srcdoc = policy ? policy.createHTML(html) : html;
      document.body.appendChild(frame);
      const answers = await answered;
      frame.remove();
      return answers;)");
  }
};

const json NOT_THE_BRIDGE = "the call did not come through the page bridge";

// A body of any kind fetched straight from the app page is refused unread, also with a guessed key.
TEST_F(Bodies, EveryKindFromTheAppPageAroundTheBridgeIsRefused) {
  expect_refused(js("return await sendEveryBody('window_zoom');"), NOT_THE_BRIDGE, {"stream"});
  expect_alive();
  const std::string guessed = std::string(64, '0');
  expect_refused(js("return await sendEveryBody('window_zoom', {'x-ipc-key': '" + guessed +
                    "', 'x-ipc-length': '2', 'content-type': 'application/json'});"),
                 NOT_THE_BRIDGE, {"stream"});
  expect_alive();
}

// A sandboxed frame is refused by its origin, before its body is looked at; a frame of the app's origin is
// refused as a call around the bridge.
TEST_F(Bodies, EveryKindFromAFrameIsRefused) {
  const auto sandboxed = from_frame(R"(frame.setAttribute("sandbox", "allow-scripts");)");
  ASSERT_TRUE(sandboxed.is_object()) << sandboxed;
  // The refusal carries the app origin only, so the frame sees a failed fetch; it is answered all the same.
  for (const auto& [kind, answer] : sandboxed.items()) EXPECT_TRUE(answer.contains("error")) << kind;
  expect_alive();
  const auto same_origin = from_frame("");
  expect_refused(same_origin, NOT_THE_BRIDGE, {"stream"});
  expect_alive();
}

// Through the page bridge a Blob, a File and every buffer go as their bytes; other values as JSON.
TEST_F(Bodies, ThePageBridgeSendsEveryBodyAsBytes) {
  const auto seen = js(R"(
    const seen = {};
    const values = {
      blob: new Blob(["ab"]), file: new File(["cd"], "x.bin"), buffer: new Uint8Array([101, 102]).buffer,
      bytes: new Uint8Array([0, 103, 104, 0]).subarray(1, 3), object: { a: [1, "\u0001"] },
    };
    for (const [kind, value] of Object.entries(values))
      seen[kind] = await window.__ipc.invoke("test_body_seen", value);
    return seen;)");
  EXPECT_EQ(seen, json::parse(R"({"blob":{"cut":false,"raw":"ab"},"file":{"cut":false,"raw":"cd"},
      "buffer":{"cut":false,"raw":"ef"},"bytes":{"cut":false,"raw":"gh"},"object":{"json":{"a":[1,"\u0001"]}}})"));
  expect_alive();
}

// The key that lets a call's body be read stays out of every page script's reach: hooks on what the bridge
// could call, and getters on Object.prototype for what the engine reads from a fetch's options, never see it.
TEST_F(Bodies, NoPageScriptSeesTheCallKey) {
  const auto r = js(R"(
    const seen = [];
    const note = (value) => { if (typeof value === "string") seen.push(value); };
    const kept = { set: Headers.prototype.set, append: Headers.prototype.append, stringify: JSON.stringify,
                   encode: window.encodeURIComponent, fetch: window.fetch };
    Headers.prototype.set = function (n, v) { note(n); note(v); return kept.set.call(this, n, v); };
    Headers.prototype.append = function (n, v) { note(n); note(v); return kept.append.call(this, n, v); };
    JSON.stringify = (...a) => { const t = kept.stringify(...a); note(t); return t; };
    window.encodeURIComponent = (t) => { note(t); return kept.encode(t); };
    window.fetch = (...a) => { note(kept.stringify(a)); return kept.fetch(...a); };
    const names = ["headers", "body", "method", "mode", "credentials", "cache", "redirect", "referrer",
                   "referrerPolicy", "integrity", "keepalive", "signal", "window", "duplex", "priority",
                   "x-ipc-key", "x-ipc-length", "content-type"];
    for (const name of names)
      Object.defineProperty(Object.prototype, name, { configurable: true, get() {
        try { note(kept.stringify(this)); for (const k in this) note(String(this[k])); } catch (e) {}
        return undefined;
      } });
    let answer;
    try {
      answer = [await window.__ipc.invoke("window_zoom", { a: 1 }, { headers: { "X-Note": "n" } }),
                await window.__ipc.invoke("test_body_seen", new Blob(["ab"]))];
    } finally {
      for (const name of names) delete Object.prototype[name];
      Object.assign(Headers.prototype, { set: kept.set, append: kept.append });
      JSON.stringify = kept.stringify;
      window.encodeURIComponent = kept.encode;
      window.fetch = kept.fetch;
    }
    const keyLike = /[0-9a-f]{64}/;
    return { answer, leaked: seen.filter((s) => keyLike.test(s)),
             inSource: keyLike.test(String(window.__ipc.invoke) + String(window.__ipc.listen)) };)");
  EXPECT_EQ(r["answer"], json::parse(R"([{"scale":1},{"cut":false,"raw":"ab"}])"));
  EXPECT_EQ(r["leaked"], json::array());
  EXPECT_EQ(r["inSource"], false);
  expect_alive();
}

// A body over the command's limit is refused before the command runs.
TEST_F(Bodies, ABodyOverTheLimitIsRefused) {
  EXPECT_EQ(
      js("try { await window.__ipc.invoke('window_zoom', {pad: 'x'.repeat(1 << 20)}); return 'resolved'; }"
         " catch (e) { return e; }"),
      "the call's body is too large");
  expect_alive();
}

}  // namespace
