// The session against the real Secret Service (gnome-keyring, started unlocked by scripts/test): the token's
// store, a device key that outlives the app process, clearing, a locked keyring and no keyring at all.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "native/src/session/mod.h"
#include "native/src/storage/linux.h"
#include "verify.h"

namespace wexo_test {
namespace {

namespace native = wexo_desktop_native;
using nlohmann::json;

// The token the tests store and expect back. It is 43 characters long; a stored value of another
// shape, such as "short" further down, reads as no token at all.
const std::string TOKEN = "S2V5cmluZ1Rlc3RUb2tlbi0wMTIzNDU2Nzg5X2FiY2R";  // 43 characters
// These attributes pick out the single session-token item, so count(TOKEN_ITEM) tells how many
// copies of it the Secret Service holds.
const std::map<std::string, std::string> TOKEN_ITEM = {
    {"xdg:schema", "io.wexo.mac.Secret"}, {"service", "io.wexo.mac"}, {"account", "session_token"}};
// Only the schema attribute is given, so count(KEY_ITEMS) finds every device-key item whatever its
// other attributes.
const std::map<std::string, std::string> KEY_ITEMS = {{"xdg:schema", "io.wexo.mac.DeviceKey"}};

// Views the text's bytes as unsigned bytes without copying, the form the storage backend's set
// takes.
std::span<const std::uint8_t> span_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Calls on the Secret Service made directly, to look at and change its state behind the app's back.
class SecretService {
 public:
  // Connects to the session bus synchronously. On failure bus_ is null, which the destructor
  // checks before unreferencing.
  SecretService() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
  ~SecretService() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // Counts the items that match every given attribute. SearchItems answers with two arrays,
  // unlocked paths and locked paths, and both are summed so that a locked keyring still counts its
  // items.
  std::size_t count(const std::map<std::string, std::string>& attributes) {
    GVariantBuilder builder;
    // Each attribute pair becomes one dict entry; the g_variant_new call below ends the builder
    // and takes its contents.
    g_variant_builder_init(&builder, reinterpret_cast<const GVariantType*>("a{ss}"));
    for (const auto& [k, v] : attributes) g_variant_builder_add(&builder, "{ss}", k.c_str(), v.c_str());
    GVariant* reply =
        call("org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &builder));
    // A call that failed has already been recorded by call(); 9999 makes any expected count fail
    // as well.
    if (reply == nullptr) return 9999;
    GVariant* unlocked = g_variant_get_child_value(reply, 0);
    GVariant* locked = g_variant_get_child_value(reply, 1);
    const std::size_t n = g_variant_n_children(unlocked) + g_variant_n_children(locked);
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(reply);
    return n;
  }

  // Returns the object path of the collection that the "default" alias names, or an empty string
  // when the call fails.
  std::string default_collection() {
    GVariant* reply = call("org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"));
    if (reply == nullptr) return "";
    const gchar* path = nullptr;
    // "&o" borrows the path from the reply, so it is copied into out before the reply is freed.
    g_variant_get(reply, "(&o)", &path);
    std::string out = path;
    g_variant_unref(reply);
    return out;
  }

  // Locks the default collection and returns whether the service answered. Later reads through the
  // backend or the app then meet a locked keyring.
  bool lock() {
    const auto path = default_collection();
    // "^ao" takes a null-terminated array of C strings; path stays alive for the whole call.
    const gchar* paths[] = {path.c_str(), nullptr};
    GVariant* reply = call("org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths));
    if (reply != nullptr) g_variant_unref(reply);
    return reply != nullptr;
  }

  // Unlocks without a prompt, with the password keyring.sh created the collection with.
  bool unlock() {
    const char* password = std::getenv("WEXO_KEYRING_PASSWORD");
    if (password == nullptr) return false;
    // A "plain" session takes empty parameters and carries secrets unencrypted; its object path is
    // needed to wrap the password below.
    GVariant* opened = call("org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (opened == nullptr) return false;
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    // "&o" borrows from opened, so the session path is copied before opened is freed; the output
    // variant is only released.
    g_variant_get(opened, "(v&o)", &output, &session);
    const std::string session_path = session;
    g_variant_unref(output);
    g_variant_unref(opened);
    const auto collection = default_collection();
    // A secret is (session, parameters, value, content type): the parameters are empty for a plain
    // session and the value is the password's bytes. The last argument of each fixed array is the
    // element size of one byte.
    GVariant* secret =
        g_variant_new("(o@ay@ays)", session_path.c_str(),
                      g_variant_new_fixed_array(reinterpret_cast<const GVariantType*>("y"), "", 0, 1),
                      g_variant_new_fixed_array(reinterpret_cast<const GVariantType*>("y"), password,
                                                std::strlen(password), 1),
                      "text/plain");
    // gnome-keyring's own interface that unlocks a collection from its master password without
    // showing a prompt.
    GVariant* reply =
        call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
             g_variant_new("(o@(oayays))", collection.c_str(), secret));
    if (reply != nullptr) g_variant_unref(reply);
    return reply != nullptr;
  }

  // Ends every session the service holds, as a restart of the service would; how many there were.
  std::size_t close_sessions() {
    GError* error = nullptr;
    // Introspecting the sessions node lists its children; each child node is one open session.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.secrets", "/org/freedesktop/secrets/session",
        "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << "Introspect: " << error->message;
      g_error_free(error);
      return 0;
    }
    const gchar* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    // If the XML cannot be parsed, node is null, the loop does not run and 0 is returned.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    std::size_t closed = 0;
    for (GDBusNodeInfo** child = node != nullptr ? node->nodes : nullptr; child != nullptr && *child != nullptr;
         ++child) {
      // Child node paths are relative to the parent, so the parent's path is put in front.
      const std::string path = std::string("/org/freedesktop/secrets/session/") + (*child)->path;
      // Errors from Close are ignored; only sessions that answered are counted, which the caller
      // checks is at least one.
      GVariant* done = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", path.c_str(),
                                                   "org.freedesktop.Secret.Session", "Close", nullptr, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      if (done != nullptr) {
        ++closed;
        g_variant_unref(done);
      }
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    g_variant_unref(reply);
    return closed;
  }

 private:
  // Every call goes to the service's root object. A D-Bus error marks the test as failed, but the
  // null reply is still returned for the caller to handle.
  GVariant* call(const char* interface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface,
                                    method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (error != nullptr) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    return reply;
  }
  GDBusConnection* bus_;
};

// One app process's answer. value() parses the text without throwing and yields a discarded value
// when the text is not JSON.
struct AppResult {
  bool ok = false;
  std::string text;
  json value() const { return json::parse(text, nullptr, false); }
};

// Runs one command in a fresh app process. `env` entries replace the environment's.
AppResult run_app(const std::string& command, const json& payload = json::object(),
                  const std::map<std::string, std::string>& env = {}, std::vector<std::string> prefix = {}) {
  // Prefix words go before the program, so a wrapper such as dbus-run-session can launch it.
  std::vector<std::string> args = std::move(prefix);
  args.push_back(KEYRING_APP);
  args.push_back(command);
  args.push_back(payload.dump());
  std::vector<gchar*> argv;
  // argv points into the strings in args, which must outlive the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Starts from a copy of this process's environment; each env entry overwrites a variable of the
  // same name or adds it.
  gchar** envp = g_get_environ();
  for (const auto& [k, v] : env) envp = g_environ_setenv(envp, k.c_str(), v.c_str(), TRUE);
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // SEARCH_PATH lets a prefix command be found on PATH. Only standard output is captured; standard
  // error is inherited, so the app's messages show up in the test's output.
  const gboolean ran = g_spawn_sync(nullptr, argv.data(), envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                                    nullptr, &status, &error);
  g_strfreev(envp);
  AppResult result;
  if (!ran) {
    ADD_FAILURE() << "spawn: " << error->message;
    g_error_free(error);
    return result;
  }
  // A crash or a usage error prints nothing parseable; that case is reported together with the
  // exit status.
  const auto parsed = json::parse(out != nullptr ? out : "", nullptr, false);
  g_free(out);
  if (!parsed.is_object()) {
    ADD_FAILURE() << command << ": no answer (status " << status << ")";
    return result;
  }
  result.ok = parsed["ok"];
  result.text = parsed["text"];
  return result;
}

// The shape of an error reply as the app serializes it, so that whole replies can be compared.
json error(const char* code, const std::string& message) {
  return {{"code", code}, {"message", message}};
}

class Keyring : public ::testing::Test {
 protected:
  // Skips unless the keyring script started the keyring. Then it takes an exclusive lock on a
  // shared file, so tests in this and other test processes use the keyring one at a time. Finally
  // it clears the token and keys, so each test starts signed out.
  void SetUp() override {
    const char* keyring = std::getenv("WEXO_KEYRING");
    if (keyring == nullptr) GTEST_SKIP() << "no test keyring: run through scripts/test";
    ASSERT_STREQ(keyring, "1") << "scripts/test-services.d/keyring.sh could not start gnome-keyring";
    // The keyring is one shared store: the suite's tests take turns, also across test processes.
    const char* scratch = std::getenv("WEXO_TEST_SCRATCH");
    const std::string path = std::string(scratch != nullptr ? scratch : "/tmp") + "/wexo-keyring-tests.lock";
    lock_fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd_, 0);
    // Blocks until whoever holds the lock releases it; the lock lasts until TearDown closes the
    // descriptor.
    ASSERT_EQ(::flock(lock_fd_, LOCK_EX), 0);
    ASSERT_TRUE(native::session::clear(native::session::system_services()));
  }
  void TearDown() override {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  SecretService service;
  int lock_fd_ = -1;
};

TEST_F(Keyring, TokenIsStoredReadReplacedAndCleared) {
  auto& backend = native::storage::linux::backend();
  // When no item exists, get succeeds with an empty optional: absence is not an error.
  auto none = backend.get("io.wexo.mac", "session_token");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(backend.set("io.wexo.mac", "session_token", span_of(TOKEN)));
  // OsTokens reads and writes through the same backend; its get yields an expected holding an
  // optional token.
  native::session::OsTokens tokens(backend);
  auto first = tokens.get();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->view(), TOKEN);

  const std::string second(43, 'R');
  ASSERT_TRUE(tokens.set(second));
  auto replaced = tokens.get();
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_EQ((*replaced)->view(), second);
  // Setting a second token replaces the item instead of adding another one.
  EXPECT_EQ(service.count(TOKEN_ITEM), 1u);

  // Writers racing each other still leave one item.
  std::vector<std::thread> writers;
  // Eight threads each write a token of a different letter. Which one wins is not checked, only
  // that a single item remains.
  for (char c : std::string("abcdefgh"))
    writers.emplace_back([&, c] { (void)tokens.set(std::string(43, c)); });
  for (auto& w : writers) w.join();
  EXPECT_EQ(service.count(TOKEN_ITEM), 1u);

  // A value of the wrong shape reads as no token and stays.
  ASSERT_TRUE(backend.set("io.wexo.mac", "session_token", span_of("short")));
  auto odd = tokens.get();
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->has_value());
  // Reading the value of the wrong shape leaves the item in place.
  EXPECT_EQ(service.count(TOKEN_ITEM), 1u);

  ASSERT_TRUE(backend.remove("io.wexo.mac", "session_token"));
  EXPECT_EQ(service.count(TOKEN_ITEM), 0u);
  // Removing an item that is not there still reports success.
  EXPECT_TRUE(backend.remove("io.wexo.mac", "session_token"));  // nothing there
  auto gone = backend.get("io.wexo.mac", "session_token");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

// Secrets are read over a session that later reads reuse; when the service has ended it (closed, or lost
// with a restart of the service), the next read opens another and still answers.
TEST_F(Keyring, ReadsGoOnAfterTheServiceEndsTheirSession) {
  auto& backend = native::storage::linux::backend();
  ASSERT_TRUE(backend.set("io.wexo.mac", "session_token", span_of(TOKEN)));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto read = backend.get("io.wexo.mac", "session_token");
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->as_text(), TOKEN);
    // A search for a label that matches nothing runs on the same session and returns an empty
    // list.
    auto keys = native::storage::linux::items().find("no such label");
    EXPECT_TRUE(keys && keys->empty());
    // Ending the sessions after each round forces the next round to open a new one; at least one
    // closing shows that the reads held a session.
    EXPECT_GE(service.close_sessions(), 1u);
  }
}

TEST_F(Keyring, DeviceKeyOutlivesTheAppProcessAndSigns) {
  // Each run_app is a separate process; app_session_begin makes or loads the device key and
  // reports which store holds it.
  auto begin = run_app("app_session_begin");
  ASSERT_TRUE(begin.ok) << begin.text;
  const std::string device_key = begin.value()["deviceKey"];
  EXPECT_EQ(begin.value()["keyStore"], "keychain");
  EXPECT_EQ(service.count(KEY_ITEMS), 1u);

  // A second process must find the stored key rather than make a new one.
  auto again = run_app("app_session_begin");  // a new process finds the same key
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_EQ(again.value()["deviceKey"], device_key);
  EXPECT_EQ(service.count(KEY_ITEMS), 1u);

  ASSERT_TRUE(run_app("app_session_store", {{"request", {{"token", TOKEN}}}}).ok);
  EXPECT_EQ(run_app("app_session_status").text, R"({"held":true})");

  // Signing a request gives an authorization header carrying the token and a proof that must
  // verify against the device key.
  auto auth = run_app("app_session_auth",
                      {{"request", {{"method", "GET"}, {"url", "https://chat.wexo.example/me"}}}});
  ASSERT_TRUE(auth.ok) << auth.text;
  const std::string proof = auth.value()["proof"];
  EXPECT_EQ(auth.value()["authorization"], "WexoApp " + TOKEN);
  EXPECT_TRUE(proof_verifies(proof, device_key));

  // This process signs with the same stored key too.
  auto here = native::session::device_key();
  ASSERT_TRUE(here);
  EXPECT_EQ(here->key, device_key);
  EXPECT_TRUE(native::session::status());
}

// SetUp cleared the keys, so six threads race to create the first one. All of them must end with
// the same key, and only one item may exist.
TEST_F(Keyring, FirstCallsAtOnceMakeOneKey) {
  std::vector<std::string> keys(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    threads.emplace_back([&, i] {
      auto key = native::session::device_key();
      if (key) keys[i] = key->key;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(service.count(KEY_ITEMS), 1u);
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  // A key's text is expected to be 87 characters long.
  EXPECT_EQ(keys[0].size(), 87u);
}

TEST_F(Keyring, ClearRemovesTokenAndKeys) {
  ASSERT_TRUE(run_app("app_session_begin").ok);
  ASSERT_TRUE(run_app("app_session_store", {{"request", {{"token", TOKEN}}}}).ok);
  ASSERT_EQ(service.count(TOKEN_ITEM), 1u);

  auto clear = run_app("app_session_clear");
  ASSERT_TRUE(clear.ok) << clear.text;
  // A successful clear answers with JSON null.
  EXPECT_EQ(clear.text, "null");
  EXPECT_EQ(service.count(TOKEN_ITEM), 0u);
  EXPECT_EQ(service.count(KEY_ITEMS), 0u);
  EXPECT_EQ(run_app("app_session_status").text, R"({"held":false})");
  auto auth =
      run_app("app_session_auth", {{"request", {{"method", "GET"}, {"url", "https://chat.wexo.example/"}}}});
  EXPECT_FALSE(auth.ok);
  // With nothing stored, auth refuses with no_session instead of signing.
  EXPECT_EQ(auth.value(), error("no_session", "nobody is signed in on this device"));
}

TEST_F(Keyring, ALockedKeyringIsAnErrorNotASignedOutState) {
  ASSERT_TRUE(run_app("app_session_begin").ok);
  ASSERT_TRUE(run_app("app_session_store", {{"request", {{"token", TOKEN}}}}).ok);
  ASSERT_TRUE(service.lock());

  // The backend's error for a locked keyring, with the GError code and domain under "os"; the
  // app's auth reply is expected to be this same object.
  const json locked_read = {{"code", "os_error"},
                            {"message", "keychain read failed: the keyring is locked"},
                            {"os", {{"code", 2}, {"domain", "GError"}}}};
  auto read = native::storage::linux::backend().get("io.wexo.mac", "session_token");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().serialize(), locked_read);

  auto auth =
      run_app("app_session_auth", {{"request", {{"method", "GET"}, {"url", "https://chat.wexo.example/"}}}});
  EXPECT_EQ(auth.value(), locked_read);
  auto begin = run_app("app_session_begin");
  EXPECT_EQ(begin.value()["message"], "the device key could not be read");
  // Status still answers, and reports that no token is held.
  EXPECT_EQ(run_app("app_session_status").text, R"({"held":false})");
  auto store = run_app("app_session_store", {{"request", {{"token", std::string(43, 'N')}}}});
  EXPECT_FALSE(store.ok);
  auto clear = run_app("app_session_clear");
  EXPECT_EQ(clear.value()["message"], "keychain delete failed: the keyring is locked");

  // Nothing was lost or replaced while it was locked.
  ASSERT_TRUE(service.unlock());
  EXPECT_EQ(service.count(TOKEN_ITEM), 1u);
  EXPECT_EQ(service.count(KEY_ITEMS), 1u);
  auto token = native::session::OsTokens(native::storage::linux::backend()).get();
  ASSERT_TRUE(token && *token);
  EXPECT_EQ((*token)->view(), TOKEN);
}

TEST_F(Keyring, NoSecretServiceIsNotSupported) {
  // Pointing the bus address at a socket that does not exist leaves the app with no bus to reach.
  const std::map<std::string, std::string> no_bus = {
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  auto begin = run_app("app_session_begin", json::object(), no_bus);
  EXPECT_FALSE(begin.ok);
  EXPECT_EQ(begin.value()["code"], "not_supported");
  EXPECT_EQ(begin.value()["message"], "the device key needs a running Secret Service");
  EXPECT_EQ(run_app("app_session_status", json::object(), no_bus).text, R"({"held":false})");
  auto clear = run_app("app_session_clear", json::object(), no_bus);
  EXPECT_EQ(clear.value()["message"], "keychain delete needs a running Secret Service");

  // A session bus on which nobody offers the Secret Service.
  const char* scratch = std::getenv("WEXO_TEST_SCRATCH");
  const std::string config = std::string(scratch != nullptr ? scratch : "/tmp") + "/bare-bus.conf";
  // Writes the configuration for a session bus with an allow-everything policy that listens in
  // /tmp.
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
)";
  // dbus-run-session starts that bus and runs the app with the bus's address. Nobody owns the
  // Secret Service name there, so the failure carries G_DBUS_ERROR_SERVICE_UNKNOWN under "os".
  auto bare =
      run_app("app_session_begin", json::object(), {}, {"dbus-run-session", "--config-file=" + config, "--"});
  EXPECT_EQ(bare.value(), (json{{"code", "not_supported"},
                                {"message", "the device key needs a running Secret Service"},
                                {"os", {{"code", G_DBUS_ERROR_SERVICE_UNKNOWN}, {"domain", "GError"}}}}));
}

}  // namespace
}  // namespace wexo_test
