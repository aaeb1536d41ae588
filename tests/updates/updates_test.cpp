// update_check and update_install as a page calls them, against the local update server: the feed
// configuration, each check status and failure, the events and reply of an install, every install
// failure leaving the install folder as it was, and a check through a CONNECT proxy with wexo-call.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "context.h"
#include "core/updates.h"
#include "framework/testing/app.h"
#include "framework/updater/updater.h"
#include "native/src/constants.h"
#include "shell_app.h"
#include "support.h"
#include "temp_dir.h"

namespace wexo_desktop::core::updates {
namespace {

using namespace updater_test;
using framework::testing::TestApp;
using nlohmann::json;

// Wraps updater settings under the "updater" key, which is the shape is_configured and feed_url
// read from plugins.
json plugins_with(const json& updater) {
  return {{"updater", updater}};
}

// The Configuration cases treat this as a sound feed, and each case changes or removes one of its
// keys.
const json GOOD = {{"endpoints", {"https://download.wexo.example/mac/latest.json"}},
                   {"pubkey", "cHVibGlj"},
                   {"requireSignedVersion", true}};

json good_with(const char* key, const json& value) {
  json settings = GOOD;
  settings[key] = value;
  return settings;
}

json good_without(const char* key) {
  json settings = GOOD;
  settings.erase(key);
  return settings;
}

// Every case checks that is_configured and feed_url agree: a URL comes back exactly when the
// settings are accepted. Accepted settings need one https endpoint without credentials, a
// requireSignedVersion of boolean true, and a pubkey with something besides whitespace. The
// insecure-transport key, under either spelling, passes only when it is absent or boolean false.
TEST(Configuration, IsConfiguredOnlyForOneSoundFeed) {
  struct Case {
    const char* name;
    json plugins;
    bool configured;
  } cases[] = {
      {"the compiled-in feed", json(), true},
      {"a sound feed", plugins_with(GOOD), true},
      {"no updater entry", json::object(), false},
      {"an empty entry", plugins_with(json::object()), false},
      {"not an object", plugins_with(json::array()), false},
      {"two endpoints", plugins_with(good_with("endpoints", {"https://a.example/x", "https://b.example/x"})),
       false},
      {"no endpoint", plugins_with(good_with("endpoints", json::array())), false},
      {"an endpoint that is no text", plugins_with(good_with("endpoints", {5})), false},
      {"plain http", plugins_with(good_with("endpoints", {"http://download.wexo.example/mac/latest.json"})),
       false},
      {"a user name", plugins_with(good_with("endpoints", {"https://me@download.wexo.example/x"})), false},
      {"a password", plugins_with(good_with("endpoints", {"https://:pw@download.wexo.example/x"})), false},
      {"no URL", plugins_with(good_with("endpoints", {"not a url"})), false},
      {"signed versions false", plugins_with(good_with("requireSignedVersion", false)), false},
      {"signed versions missing", plugins_with(good_without("requireSignedVersion")), false},
      {"signed versions 1", plugins_with(good_with("requireSignedVersion", 1)), false},
      {"insecure transport false", plugins_with(good_with("dangerousInsecureTransportProtocol", false)),
       true},
      {"insecure transport 0", plugins_with(good_with("dangerous-insecure-transport-protocol", 0)), false},
      {"insecure transport true", plugins_with(good_with("dangerousInsecureTransportProtocol", true)), false},
      {"insecure transport null", plugins_with(good_with("dangerous-insecure-transport-protocol", nullptr)),
       false},
      {"a key of spaces", plugins_with(good_with("pubkey", " \t\u3000\n")), false},
      {"an empty key", plugins_with(good_with("pubkey", "")), false},
      {"no key", plugins_with(good_without("pubkey")), false},
      {"a key that is no text", plugins_with(good_with("pubkey", 1)), false},
  };
  // The first case's plugins come from the generated context, so it tests the compiled-in feed,
  // which must equal UPDATE_FEED.
  cases[0].plugins = generated_context().plugins;
  for (const auto& c : cases) {
    EXPECT_EQ(is_configured(c.plugins), c.configured) << c.name;
    EXPECT_EQ(feed_url(c.plugins).has_value(), c.configured) << c.name;
  }
  EXPECT_EQ(feed_url(generated_context().plugins)->href(), wexo_desktop_native::UPDATE_FEED);
}

// Origins match on scheme, on host compared without case, and on port, with 443 filled in for
// https. Any user name or password makes them differ.
TEST(Configuration, SameOriginIsSchemeHostAndPortWithoutCredentials) {
  const auto feed = *framework::url::parse("https://download.wexo.example/mac/latest.json");
  struct Case {
    const char* download;
    bool same;
  } cases[] = {
      {"https://download.wexo.example/mac/wexo-0.2.8.tar.zst", true},  // only the path differs
      {"https://download.wexo.example:443/x", true},                   // the default port written out
      {"https://DOWNLOAD.wexo.example/x", true},
      {"https://download.wexo.example:8443/x", false},
      {"http://download.wexo.example/x", false},
      {"https://evil.example/x", false},
      {"https://wexo.example/x", false},
      {"https://me@download.wexo.example/x", false},
      {"https://:secret@download.wexo.example/x", false},
      {"data:text/plain,x", false},  // an opaque origin matches nothing
  };
  for (const auto& c : cases) {
    auto download = framework::url::parse(c.download);
    ASSERT_TRUE(download) << c.download;
    EXPECT_EQ(same_origin(*download, feed), c.same) << c.download;
  }
  // The refusal names the feed's origin, which shows no default port.
  EXPECT_EQ(feed.tuple_origin()->serialize(), "https://download.wexo.example");
}

// Emptied plugins leave no updater component. A check still succeeds with not-configured, and an
// install is refused with no_update because no check has found anything.
TEST(Configuration, WithoutAFeedNothingIsAskedOfTheNetwork) {
  auto app = wexo_test::shell_app([](framework::Context& c) { c.plugins = json::object(); });
  ASSERT_TRUE(app) << app.error().message;
  EXPECT_EQ((*app)->app()->state<framework::updater::Component>(), nullptr) << "no updater component";
  auto check = (*app)->call("update_check");
  EXPECT_TRUE(check.ok);
  EXPECT_EQ(check.text, R"({"status":"not-configured"})");
  auto install = (*app)->call("update_install");
  EXPECT_FALSE(install.ok);
  EXPECT_EQ(install.text, R"({"code":"no_update","message":"no update was found by a check"})");
}

// How a download is published.
struct Published {
  // Picks the server path ("files", "nolength", "slow", "cut", "redirect", "badlength"), and so
  // how the server serves the same download.
  std::string kind = "files";  // the server path of the download
  std::optional<std::string> notes;
  // Lets a test announce a size other than the real one, so it can check the install against too
  // many or too few bytes.
  std::optional<std::uint64_t> size;  // announced; default: the file's
  std::optional<std::string> url;     // announced; default: the file's on the server

  // Each setter returns *this so calls chain, as in Published().via("nolength").announcing(1 <<
  // 20).
  Published& via(std::string path_kind) {
    kind = std::move(path_kind);
    return *this;
  }
  Published& with_notes(std::string text) {
    notes = std::move(text);
    return *this;
  }
  Published& announcing(std::uint64_t bytes) {
    size = bytes;
    return *this;
  }
  Published& at(std::string address) {
    url = std::move(address);
    return *this;
  }
};

// One test's feed on the local server and an install folder of version 0.2.7.
class Updates : public ::testing::Test {
 protected:
  // Skips or fails the way UPDATE_SERVER does. The served folder is named after the test, so every
  // test gets its own feed and download URLs. Version 0.2.7, which prints "old", is installed at
  // scratch/opt/wexo, and `before` records it for expect_untouched.
  void SetUp() override {
    found = server();
    if (!found) GTEST_SKIP() << "no update server: run through scripts/test";
    ASSERT_FALSE(found->url.empty()) << "scripts/test-services.d/update_server.sh did not start it";
    dir = found->folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    install_folder(folder, bundle("0.2.7", "old"));
    before = snapshot(folder);
  }

  // For example, url("files", "latest.json") gives <server url>/files/<test name>/latest.json.
  std::string url(const std::string& kind, const std::string& file) const {
    return found->url + "/" + kind + "/" + dir.filename().string() + "/" + file;
  }
  std::string feed() const { return url("files", "latest.json"); }

  // Publishes `bytes` with `signature` as `version`.
  void publish(const std::string& version, const std::string& bytes, const std::string& signature,
               const Published& p = Published()) {
    // The download always goes to update.tar.zst, and the manifest lists only a linux-x86_64 file.
    // URL and size default to that file's real address and length unless `p` overrides them.
    write_file(dir / "update.tar.zst", bytes);
    json manifest = {{"version", version},
                     {"files",
                      {{"linux-x86_64",
                        {{"url", p.url.value_or(url(p.kind, "update.tar.zst"))},
                         {"size", p.size.value_or(bytes.size())},
                         {"minisig", signature}}}}}};
    // Without notes the key is left out, and a check then answers "notes":null.
    if (p.notes) manifest["notes"] = *p.notes;
    write_file(dir / "latest.json", manifest.dump());
  }
  // Publishes a bundle signed with the build key.
  std::string publish_bundle(const std::string& version, const std::vector<Entry>& entries,
                             const Published& p = Published()) {
    return publish_signed(version, archive(entries), p);
  }
  // Publishes `bytes` signed with the build key.
  std::string publish_signed(const std::string& version, const std::string& bytes,
                             const Published& p = Published()) {
    // sign works on a file, so the bytes are written to "signed" first, and the signature covers
    // exactly what gets published.
    write_file(dir / "signed", bytes);
    publish(version, bytes, sign(build_key(), dir / "signed"), p);
    return bytes;
  }

  std::unique_ptr<TestApp> app(const std::optional<std::string>& install_dir = std::nullopt,
                               bool trust_server = true) {
    // Worked out before the lambda, which captures these by reference.
    const std::string endpoint = feed(), pubkey = build_key().setting();
    auto made = wexo_test::shell_app([&](framework::Context& c) {
      c.plugins["updater"]["endpoints"] = {endpoint};
      c.plugins["updater"]["pubkey"] = pubkey;
    });
    EXPECT_TRUE(made) << made.error().message;
    auto component = (*made)->app()->state<framework::updater::Component>();
    EXPECT_NE(component, nullptr);
    // The settings change after the app is built. The server's CA is trusted unless trust_server
    // is false. The install folder defaults to the fixture's folder. Elevation is set to a program
    // path that does not exist.
    component->change([&](framework::updater::Settings& s) {
      if (trust_server) s.extra_ca_file = found->ca;
      s.install_folder = install_dir.value_or(folder.string());
      s.elevation = {"/nonexistent/pkexec"};
    });
    (*made)->call("plugin:event|listen", {{"event", "update:progress"}, {"handler", 7}});
    return std::move(*made);
  }

  std::vector<json> events(TestApp& a) const { return a.window("main")->events("update:progress"); }

  // Checks the folder's content and also that its parent holds only "wexo", so an install leaves
  // no sibling folder behind.
  void expect_untouched(const std::string& name) const {
    EXPECT_EQ(snapshot(folder), before) << name;
    EXPECT_EQ(listing(parent), std::vector<std::string>{"wexo"}) << name;
  }

  std::optional<Server> found;
  fs::path dir;
  // Declared before parent and folder because both are initialized from it in declaration order.
  wexo_test::TempDir scratch{"wexo-updates"};
  const fs::path parent = scratch.path() / "opt";
  const fs::path folder = parent / "wexo";
  std::map<std::string, std::string> before;
};

// Builds the text of an error reply in the form the calls return, {"code":...,"message":...}.
std::string rejection(const char* code, const std::string& message) {
  return json{{"code", code}, {"message", message}}.dump();
}

// Every case runs against one app and rewrites latest.json before checking.
TEST_F(Updates, CheckAnswersEachStatus) {
  const std::string origin = found->url;
  const std::string port = origin.substr(origin.rfind(':'));
  struct Case {
    const char* name;
    std::function<void()> publish;
    bool ok;
    std::string text;
  } cases[] = {
      {"newer, with notes", [&] { publish("0.2.8", "x", "sig", Published().with_notes("Faster.")); }, true,
       R"({"status":"available","version":"0.2.8","currentVersion":"0.2.7","notes":"Faster."})"},
      {"newer, without notes", [&] { publish("0.10.0", "x", "sig"); }, true,
       R"({"status":"available","version":"0.10.0","currentVersion":"0.2.7","notes":null})"},
      {"a pre-release of a newer version", [&] { publish("0.2.8-rc.1", "x", "sig"); }, true,
       R"({"status":"available","version":"0.2.8-rc.1","currentVersion":"0.2.7","notes":null})"},
      {"the same version", [&] { publish("0.2.7", "x", "sig"); }, true, R"({"status":"up-to-date"})"},
      {"an older version", [&] { publish("0.2.6", "x", "sig"); }, true, R"({"status":"up-to-date"})"},
      {"a pre-release of this version", [&] { publish("0.2.7-rc.1", "x", "sig"); }, true,
       R"({"status":"up-to-date"})"},
      {"no feed", [&] { fs::remove(dir / "latest.json"); }, false,
       rejection("check_failed", "the update feed cannot be read: the server answered 404")},
      {"a bad manifest", [&] { write_file(dir / "latest.json", "<html>"); }, false,
       rejection("check_failed", "the update feed is not valid: not JSON")},
      {"a manifest with a NUL and more after it",
       [&] {
         // A valid manifest followed by a NUL and a second JSON value must still be refused as a
         // whole, not read up to the NUL.
         publish("0.2.8", "x", "sig");
         write_file(dir / "latest.json",
                    read_file(dir / "latest.json") + std::string(1, '\0') + R"({"version":"9.9.9"})");
       },
       false, rejection("check_failed", "the update feed is not valid: not JSON")},
      {"no file for this target",
       [&] {
         // The only file is for another target, so there is nothing for linux-x86_64.
         write_file(
             dir / "latest.json",
             R"({"version":"0.3.0","files":{"linux-riscv64":{"url":"https://h/x","size":1,"minisig":"s"}}})");
       },
       false, rejection("check_failed", "the update feed has no download for linux-x86_64")},
      {"a feed past 1 MiB", [&] { write_file(dir / "latest.json", std::string((1 << 20) + 1, ' ')); }, false,
       rejection("check_failed", "the update feed cannot be read: the update feed is larger than 1 MiB")},
      {"a download on another host",
       [&] { publish("0.2.8", "x", "sig", Published().at("https://localhost" + port + "/x")); }, false,
       rejection("check_failed", "the update feed names a download outside " + origin)},
      {"a download on another port",
       [&] { publish("0.2.8", "x", "sig", Published().at("https://127.0.0.1:1/x")); }, false,
       rejection("check_failed", "the update feed names a download outside " + origin)},
      {"a download with a user name",
       [&] { publish("0.2.8", "x", "sig", Published().at("https://me@127.0.0.1" + port + "/x")); }, false,
       rejection("check_failed", "the update feed names a download outside " + origin)},
  };
  auto a = app();
  for (const auto& c : cases) {
    c.publish();
    auto r = a->call("update_check");
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
  }
}

// Builds the app by hand so the endpoint is the redirect path, while the CA stays trusted. The 302
// is reported and not followed.
TEST_F(Updates, ARedirectedOrUntrustedFeedFailsTheCheck) {
  publish("0.2.8", "x", "sig");
  auto redirected = wexo_test::shell_app([&](framework::Context& c) {
    c.plugins["updater"]["endpoints"] = {url("redirect", "latest.json")};
    c.plugins["updater"]["pubkey"] = build_key().setting();
  });
  ASSERT_TRUE(redirected);
  (*redirected)->app()->state<framework::updater::Component>()->change([&](framework::updater::Settings& s) {
    s.extra_ca_file = found->ca;
  });
  auto r = (*redirected)->call("update_check");
  EXPECT_EQ(r.text,
            rejection("check_failed",
                      "the update feed cannot be read: the server answered 302, a redirect, which is not "
                      "followed"));

  // Without the extra CA the server's certificate fails, and the TLS library's error is passed on
  // after the feed prefix.
  auto untrusted = app(std::nullopt, false)->call("update_check");
  EXPECT_FALSE(untrusted.ok);
  EXPECT_TRUE(untrusted.text.starts_with(
      R"({"code":"check_failed","message":"the update feed cannot be read: SSL certificate problem)"))
      << untrusted.text;
}

// A check that fails after one that succeeded leaves nothing to install, and the folder stays as
// it was.
TEST_F(Updates, AFailedCheckDropsTheUpdateAnEarlierOneFound) {
  publish_bundle("0.2.8", bundle("0.2.8"));
  auto a = app();
  EXPECT_TRUE(a->call("update_check").ok);
  // "{}" is JSON but not a manifest, so the check fails.
  write_file(dir / "latest.json", "{}");
  EXPECT_FALSE(a->call("update_check").ok);
  auto install = a->call("update_install");
  EXPECT_EQ(install.text, rejection("no_update", "no update was found by a check"));
  expect_untouched("after a failed check");

  // An up-to-date answer drops it as well.
  publish_bundle("0.2.8", bundle("0.2.8"));
  EXPECT_TRUE(a->call("update_check").ok);
  // The feed now announces the installed version, and the up-to-date answer must drop the 0.2.8
  // found earlier.
  publish_bundle("0.2.7", bundle("0.2.7"));
  EXPECT_EQ(a->call("update_check").text, R"({"status":"up-to-date"})");
  EXPECT_EQ(a->call("update_install").text, rejection("no_update", "no update was found by a check"));
}

// A bundle with an incompressible file of `size` bytes.
std::vector<Entry> noisy_bundle(const std::string& version, std::size_t size) {
  // The fixed seed makes every call give the same bytes, which lets a test rebuild the expected
  // folder with a second call.
  auto entries = bundle(version);
  std::string noise(size, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : noise) {
    // A 64-bit xorshift step with shifts 13, 7 and 17. Each character takes the low byte of the
    // state.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  entries.push_back({"./share/noise", Entry::File, noise, 0644, ""});
  return entries;
}

// A bundle large enough that its download comes in several chunks.
std::vector<Entry> large_bundle(const std::string& version) {
  // 1,200,000 incompressible bytes keep the compressed archive close to that size, so its download
  // arrives in several chunks.
  return noisy_bundle(version, 1200 * 1000);
}

// A successful install replies null and sends started with the total, progress chunks that add up
// to the download's size, and then finished.
TEST_F(Updates, InstallSendsStartedProgressAndFinishedThenReplies) {
  const std::string bytes = publish_bundle("0.2.8", large_bundle("0.2.8"));
  auto a = app();
  ASSERT_TRUE(a->call("update_check").ok);
  auto r = a->call("update_install");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");

  auto sent = events(*a);
  // At least started, two progress events and finished.
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent.front(), json({{"kind", "started"}, {"total", bytes.size()}}));
  EXPECT_EQ(sent.back(), json({{"kind", "finished"}}));
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i + 1 < sent.size(); ++i) {
    ASSERT_EQ(sent[i]["kind"], "progress") << i;
    const auto chunk = sent[i]["bytes"].get<std::uint64_t>();
    // The first progress event and the last one (the remainder) may be short. Only the middle ones
    // must reach CHUNK_BYTES. With six events, for example, indices 2 and 3 are checked.
    if (i > 1 && i + 2 < sent.size()) {  // the first chunk goes out at the first bytes
      EXPECT_GE(chunk, framework::updater::CHUNK_BYTES) << i;
    }
    sum += chunk;
  }
  EXPECT_EQ(sum, bytes.size());
  // Field order as the page reads them.
  const auto messages = a->window("main")->messages();
  // Checks the raw text of the first message posted, so the payload's field order is tested and
  // not only its values.
  EXPECT_NE(messages.front().dump().find(R"("payload":{"kind":"started","total":)"), std::string::npos);

  wexo_test::TempDir expected("wexo-expected");
  // noisy_bundle is deterministic, so this folder matches what the download should have installed.
  install_folder(expected.path(), large_bundle("0.2.8"));
  EXPECT_EQ(snapshot(folder), snapshot(expected.path()));
  EXPECT_EQ(listing(parent), std::vector<std::string>{"wexo"});

  // A completed install uses up the update the check found.
  EXPECT_EQ(a->call("update_install").text, rejection("no_update", "no update was found by a check"));
}

// The "nolength" path sends no Content-Length, so started reports a total of null.
TEST_F(Updates, WithoutContentLengthTheTotalIsNull) {
  const std::string bytes = publish_bundle("0.2.8", bundle("0.2.8"), Published().via("nolength"));
  auto a = app();
  ASSERT_TRUE(a->call("update_check").ok);
  auto r = a->call("update_install");
  ASSERT_TRUE(r.ok) << r.text;
  auto sent = events(*a);
  ASSERT_EQ(sent.size(), 3u);  // one chunk: smaller than 256 KiB
  EXPECT_EQ(sent[0], json({{"kind", "started"}, {"total", nullptr}}));
  EXPECT_EQ(sent[1], json({{"kind", "progress"}, {"bytes", bytes.size()}}));
  EXPECT_EQ(sent[2], json({{"kind", "finished"}}));
}

// The loop polls for the first event for up to 3000 × 10 ms, about 30 s. The ".go" file is written
// in any case so the install can finish even if started never came.
TEST_F(Updates, StartedGoesOutAtTheFirstBytes) {
  // A slow server: the first 1 KiB, then the rest only once "started" has been sent (or after a minute).
  const std::string bytes = publish_bundle("0.2.8", large_bundle("0.2.8"), Published().via("slow"));
  auto a = app();
  ASSERT_TRUE(a->call("update_check").ok);
  // Runs asynchronously so the test can watch events while the install waits on the slow server.
  auto install = a->call_async("update_install", json::object());
  bool started = false;
  for (int i = 0; i < 3000 && !started; ++i) {
    started = !events(*a).empty();
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  write_file(dir / "update.tar.zst.go", "");
  EXPECT_EQ(install.get().text, "null");
  EXPECT_TRUE(started) << "nothing was sent while only the first bytes had come";
  auto sent = events(*a);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], json({{"kind", "started"}, {"total", bytes.size()}}));
  EXPECT_EQ(sent[1]["kind"], "progress");
  // Only the first KiB had arrived when the first progress event went out.
  EXPECT_LE(sent[1]["bytes"].get<std::uint64_t>(), 1024u);
  EXPECT_EQ(sent.back(), json({{"kind", "finished"}}));

  // A server that stops after a few KiB: started, then the failure, and no finished.
  publish_bundle("0.2.9", noisy_bundle("0.2.9", 8 * 1024), Published().via("cut"));
  // Clears the earlier install's messages so events() sees only this one.
  a->window("main")->clear_messages();
  ASSERT_TRUE(a->call("update_check").ok);
  auto cut = a->call("update_install");
  EXPECT_TRUE(json::parse(cut.text)["message"].get<std::string>().starts_with(
      "the download failed: transfer closed with "))
      << cut.text;
  sent = events(*a);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front()["kind"], "started");
  EXPECT_NE(sent.back(), json({{"kind", "finished"}}));
  // "new" is bundle's default marker, so the 0.2.8 program from the first install is still in
  // place.
  EXPECT_EQ(read_file(folder / "bin/wexo-desktop"), "#!/bin/sh\necho new\n") << "0.2.8 stays";
}

TEST_F(Updates, SparseBundlesInstallWhole) {
  // A bundle whose files end in holes, as GNU tar stores them in each of its formats.
  const fs::path source = scratch.path() / "source";
  install_folder(source, bundle("0.2.8"));
  // A 1 MiB file holding "head" at offset 0 and a hole after it, and a 64 KiB file that is all
  // hole.
  write_sparse_file(source / "share/hole-at-end", 1 << 20, {{0, "head"}});
  write_sparse_file(source / "share/only-hole", 64 << 10, {});
  const auto expected = snapshot(source);
  auto a = app();
  // The same app installs the archive of each tar format in turn, and each result must match the
  // source folder.
  for (const char* format : {"--format=gnu", "--format=pax"}) {
    publish_signed("0.2.8", sparse_archive(source, {format}));
    ASSERT_TRUE(a->call("update_check").ok) << format;
    EXPECT_EQ(a->call("update_install").text, "null") << format;
    // The result equals the source, with none of the 0.2.7 files left.
    EXPECT_EQ(snapshot(folder), expected) << format;  // the install replaces the whole folder
  }
}

// Each case's message is a prefix of the reply. `finished` tells whether the download completed
// before the failure (signature and content checks) or the download itself failed.
TEST_F(Updates, EveryInstallFailureLeavesTheFolderAsItWas) {
  const Key other = new_key(scratch.path());
  const fs::path elsewhere = scratch.path() / "elsewhere";
  auto with_climbing = bundle("0.2.8");
  with_climbing.push_back({"../evil", Entry::File, "x", 0644, ""});
  auto without_program = bundle("0.2.8");
  std::erase_if(without_program, [](const Entry& e) { return e.path == "./bin/wexo-desktop"; });

  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string message;
    bool finished;  // the download ended
  } cases[] = {
      {"a signature over other bytes",
       [&] {
         // The signature covers the genuine archive, but the published bytes are another archive
         // whose marker is "tampered".
         const std::string good = archive(bundle("0.2.8"));
         write_file(elsewhere, good);
         const std::string sig = sign(build_key(), elsewhere);
         publish("0.2.8", archive(bundle("0.2.8", "tampered")), sig);
       },
       "the update's signature does not match the download", true},
      {"another key",
       [&] {
         const std::string bytes = archive(bundle("0.2.8"));
         write_file(elsewhere, bytes);
         publish("0.2.8", bytes, sign(other, elsewhere));
       },
       "the update was signed with key ", true},
      {"a forged trusted comment",
       [&] {
         const std::string bytes = archive(bundle("0.2.8"));
         write_file(elsewhere, bytes);
         std::string sig = sign(build_key(), elsewhere);
         // The offset skips "\ntrusted comment: " (18 characters). The 11 characters of
         // "timestamp:0" are overwritten with "timestamp:1", so the comment no longer matches what
         // was signed.
         sig.replace(sig.find("\ntrusted comment: ") + 18, 11, "timestamp:1");
         publish("0.2.8", bytes, sig);
       },
       "the update's signature has a trusted comment that does not verify", true},
      {"a cut body", [&] { publish_bundle("0.2.8", large_bundle("0.2.8"), Published().via("cut")); },
       "the download failed: transfer closed with ", false},
      {"a replayed older bundle", [&] { publish_bundle("0.2.9", bundle("0.2.8")); },
       "the update holds version 0.2.8, not the announced 0.2.9", true},
      {"no program", [&] { publish_bundle("0.2.8", without_program); },
       "the update has no program bin/wexo-desktop", true},
      {"a ../ entry", [&] { publish_bundle("0.2.8", with_climbing); },
       "the update holds a path with ..: ../evil", true},
      {"more than announced", [&] { publish_bundle("0.2.8", bundle("0.2.8"), Published().announcing(100)); },
       "the download failed: the download is larger than its announced 100 bytes", false},
      {"less than announced",
       [&] { publish_bundle("0.2.8", bundle("0.2.8"), Published().via("nolength").announcing(1 << 20)); },
       "the download ended after ", false},
      {"a Content-Length that is no number",
       [&] { publish_bundle("0.2.8", bundle("0.2.8"), Published().via("badlength")); },
       "the download failed: ", false},
      {"a missing download", [&] { publish("0.2.8", "x", "sig", Published().at(url("files", "missing"))); },
       "the download failed: the server answered 404", false},
      {"a redirected download",
       [&] { publish_bundle("0.2.8", bundle("0.2.8"), Published().via("redirect")); },
       "the download failed: the server answered 302, a redirect, which is not followed", false},
  };
  // Each case publishes, clears messages, checks, then installs. The install must be refused,
  // leave the folder untouched, and leave no update to install again.
  auto a = app();
  for (const auto& c : cases) {
    c.publish();
    a->window("main")->clear_messages();
    ASSERT_TRUE(a->call("update_check").ok) << c.name;
    auto r = a->call("update_install");
    ASSERT_FALSE(r.ok) << c.name;
    const auto reply = json::parse(r.text);
    EXPECT_EQ(reply["code"], "install_failed") << c.name;
    EXPECT_TRUE(reply["message"].get<std::string>().starts_with(c.message))
        << c.name << ": " << reply["message"];
    auto sent = events(*a);
    // A finished event is last exactly when the case expects the download to have ended.
    EXPECT_EQ(!sent.empty() && sent.back() == json({{"kind", "finished"}}), c.finished) << c.name;
    expect_untouched(c.name);
    EXPECT_EQ(a->call("update_install").text, rejection("no_update", "no update was found by a check"))
        << c.name;
  }
}

TEST_F(Updates, TheDownloadGoesWhereTheCheckedAddressLeads) {
  // Each address is, for the check, the published file on the feed's own server; read another way it
  // names the decoy, or nothing.
  const std::string server = found->url.substr(std::string("https://").size());  // 127.0.0.1:<port>
  const std::string port = server.substr(server.rfind(':'));
  const std::string decoy = found->decoy.substr(std::string("https://").size());  // localhost:<port>
  const std::string folder_path = "/files/" + dir.filename().string();
  const std::string file = folder_path + "/update.tar.zst";
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"a backslash before @", "https://" + server + "\\@" + decoy + "/.." + file},
      {"a tab inside", "https://" + server + folder_path + "/update\t.tar.zst"},
      {"a newline inside", "https://127.0.0\n.1" + port + file},
      {"a percent-encoded host", "https://%31%32%37.0.0.%31" + port + file},
  };
  const std::string decoy_before = read_file(found->decoy_log);
  auto a = app();
  for (const auto& c : cases) {
    // The URL parser must turn each address into the server's own file URL: a backslash acts as a
    // slash, tabs and newlines are dropped, and the host is percent-decoded.
    ASSERT_EQ(framework::url::parse(c.url)->href(), found->url + file) << c.name;
    publish_bundle("0.2.8", bundle("0.2.8", c.name), Published().at(c.url));
    auto check = a->call("update_check");
    ASSERT_TRUE(check.ok) << c.name << ": " << check.text;
    auto r = a->call("update_install");
    EXPECT_EQ(r.text, "null") << c.name;
    // Each case publishes with its own name as marker, so notes.txt shows which download was
    // installed.
    EXPECT_EQ(read_file(folder / "share/notes.txt"), "this is " + std::string(c.name) + "\n") << c.name;
    // The decoy's log must not grow: no request went to it.
    EXPECT_EQ(read_file(found->decoy_log), decoy_before) << c.name << ": the decoy was reached";
  }
  // An '@' in the password (percent-encoded by the parser) makes credentials, which the check refuses.
  publish_bundle("0.2.8", bundle("0.2.8"), Published().at("https://u:p@" + decoy + "@" + server + file));
  EXPECT_EQ(a->call("update_check").text,
            rejection("check_failed", "the update feed names a download outside " + found->url));
  EXPECT_EQ(read_file(found->decoy_log), decoy_before);
}

// With install_folder cleared, the install is refused, since the test program is not inside an
// install folder.
TEST_F(Updates, ACopyOutsideAnInstallFolderCannotUpdateItself) {
  publish_bundle("0.2.8", bundle("0.2.8"));
  // This test program is not bin/wexo-desktop of an install folder.
  auto a = app();
  a->app()->state<framework::updater::Component>()->change(
      [](framework::updater::Settings& s) { s.install_folder.reset(); });
  ASSERT_TRUE(a->call("update_check").ok);
  EXPECT_EQ(
      a->call("update_install").text,
      rejection("install_failed",
                "this copy of the app cannot update itself: it is not in an install folder of wexo-desktop"));
  expect_untouched("outside an install folder");
}

TEST_F(Updates, WexoCallChecksThroughAConnectProxyAndPrintsEvents) {
  publish_bundle("0.2.8", bundle("0.2.8"));
  const fs::path settings = scratch.path() / "updater.json";
  write_file(settings, json{{"endpoints", {feed()}},
                            {"pubkey", build_key().setting()},
                            {"caFile", found->ca},
                            {"installDir", folder.string()}}
                           .dump());
  auto r = run({WEXO_CALL, "--updater", settings.string(), "--events"},
               "{\"cmd\":\"update_check\"}\n{\"cmd\":\"update_install\"}\n",
               {"HTTPS_PROXY=" + found->proxy, "https_proxy=" + found->proxy, "NO_PROXY=", "no_proxy="});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<json> lines;
  std::istringstream out(r.out);
  // Each output line is one JSON value: the check reply, three events, and the install reply.
  for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(
      lines[0],
      json::parse(R"({"ok":true,"reply":{"status":"available","version":"0.2.8","currentVersion":"0.2.7",)"
                  R"("notes":null}})"));
  EXPECT_EQ(lines[1]["event"], "update:progress");
  EXPECT_EQ(lines[1]["payload"]["kind"], "started");
  EXPECT_EQ(lines[2]["payload"]["kind"], "progress");
  EXPECT_EQ(lines[3], json::parse(R"({"event":"update:progress","payload":{"kind":"finished"}})"));
  EXPECT_EQ(lines[4], json::parse(R"({"ok":true,"reply":null})"));
  EXPECT_EQ(read_file(folder / "bin/wexo-desktop"), "#!/bin/sh\necho new\n");

  const std::string host = found->url.substr(std::string("https://").size());
  // The proxy log must hold a CONNECT to the server's host and port.
  EXPECT_NE(read_file(found->proxy_log).find("CONNECT " + host + " "), std::string::npos)
      << "the calls went through the proxy";
}

}  // namespace
}  // namespace wexo_desktop::core::updates
