// The real window: page origin, content security policy, calls, events, raw replies, navigation guard.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "framework/gtk/testing.h"
#include "harness.h"

namespace {

using nlohmann::json;

// Uses the shared window fixture as it is; main, app and js come from it.
class Window : public e2e::WindowTest {};

TEST_F(Window, PageComesFromTheAppOrigin) {
  EXPECT_EQ(main->url().value(), "wexo://localhost/index.html");
  EXPECT_EQ(js("return location.origin + ' ' + document.getElementById('status').textContent;"),
            "wexo://localhost loaded");
  // A missing file and a path that climbs out of the root both get 404 text/plain, while a bundled
  // script gets 200 with its JavaScript type.
  auto served =
      js("const get = async (p) => { const r = await fetch(p);"
         " return [r.status, r.headers.get('content-type')]; };"
         " return [await get('e2e.js'), await get('missing.js'), await get('../../etc/passwd')];");
  EXPECT_EQ(served, json::parse(R"([[200,"text/javascript"],[404,"text/plain"],[404,"text/plain"]])"));
}

// The build hashes the bundle's inline script elements into the policy; any other inline script is blocked.
TEST_F(Window, OnlyHashedInlineScriptsRun) {
  // The page records in these globals whether each inline script ran and which policy violations
  // fired; only the hashed script may run.
  auto r =
      js("return {hashed: window.hashedRan === true, handler: window.handlerRan === true,"
         " violations: window.violations};");
  EXPECT_EQ(r["hashed"], true);
  EXPECT_EQ(r["handler"], false);
  ASSERT_FALSE(r["violations"].empty());
  EXPECT_TRUE(r["violations"][0].get<std::string>().starts_with("script-src"));
}

TEST_F(Window, CallsResolveAndRejectInThePage) {
  EXPECT_EQ(js("return await window.__ipc.invoke('plugin:app|version');"), "0.2.7");
  // A command outside the allowed set rejects with a string message, which the page receives as
  // the thrown value.
  EXPECT_EQ(js("try { await window.__ipc.invoke('plugin:window|close'); return 'resolved'; }"
               " catch (e) { return e; }"),
            "plugin:window|close not allowed. Command not found");
  EXPECT_EQ(js("try { await window.__ipc.invoke('test_raw_reply', {}); return 'resolved'; }"
               " catch (e) { return e; }"),
            "command test_raw_reply missing required key request");
}

TEST_F(Window, EventsAndChannelsReachThePage) {
  // listen resolves to an unlisten function, kept as window.stop for the second half.
  js("window.got = []; window.stop = await window.__ipc.listen('test:ping', (e) => "
     "window.got.push(e.payload));"
     " return true;");
  app->emit("test:ping", json{{"n", 1}});
  // The event arrives only while the GTK loop is pumped, so the test pumps until the page has one
  // entry or five seconds pass.
  framework::gtk::pump_until([&] { return js("return window.got.length;") == 1; }, std::chrono::seconds(5));
  EXPECT_EQ(js("return window.got;"), json::array({{{"n", 1}}}));
  js("await window.stop(); return true;");
  app->emit("test:ping", json{{"n", 2}});
  // Pumps a full 200 ms with a predicate that never holds, so a second event would have had time
  // to arrive after unlistening.
  framework::gtk::pump_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(js("return window.got.length;"), 1);

  // The channel's messages arrive asynchronously, so the page polls up to 50 times at 20 ms for
  // three of them.
  EXPECT_EQ(js("const seen = []; const ch = new window.__ipc.Channel((m) => seen.push(m.n));"
               " await window.__ipc.invoke('test_channel', {onEvent: ch});"
               " for (let i = 0; i < 50 && seen.length < 3; i++) await new Promise((r) => setTimeout(r, 20));"
               " return seen;"),
            json::array({0, 1, 2}));
}

TEST_F(Window, RawReplyArrivesIntact) {
  // 25 << 20 is 26,214,400 bytes, checked by both size and SHA-256 on each side.
  const std::size_t size = 25u << 20;
  auto bytes = e2e::pattern(size);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  std::string hex;
  // Each digest byte becomes two lowercase hex digits, high nibble first: 0xa7 gives "a7",
  // matching the page's padStart form.
  for (unsigned char b : digest) {
    static const char* digits = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  auto r =
      js("const buf = await window.__ipc.invoke('test_raw_reply', {request: " + std::to_string(size) +
         "}); const d = new Uint8Array(await crypto.subtle.digest('SHA-256', buf));"
         " return {size: buf.byteLength, sha: [...d].map((b) => b.toString(16).padStart(2, '0')).join('')};");
  EXPECT_EQ(r["size"], size);
  EXPECT_EQ(r["sha"], hex);
}

TEST_F(Window, NavigationAwayIsRefusedAndThePageStays) {
  js("window.marker = 'still here'; location.href = 'https://chat.wexo.example/'; return true;");
  // Waits 500 ms so that a navigation, had it been allowed, would have changed the url and dropped
  // window.marker.
  framework::gtk::pump_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(main->url().value(), "wexo://localhost/index.html");
  EXPECT_EQ(js("return window.marker;"), "still here");
  js("window.open('wexo://localhost/index.html', '_blank'); return true;");
  framework::gtk::pump_until([] { return false; }, std::chrono::milliseconds(300));
  // window.open must not have made a second window.
  EXPECT_EQ(app->windows().size(), 1u);
}

}  // namespace
