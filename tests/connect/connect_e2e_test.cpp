// The sign-in return link as the system delivers it: the desktop entry installed in XDG_DATA_HOME, `gio open`
// with the link, a second process that hands it to the running app over D-Bus, the page's event, the window
// brought back and take giving the code. Real window (Xvfb) and real keyring, as scripts/test starts them.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "native/src/session/connect.h"
#include "native/src/session/mod.h"

namespace {

namespace fs = std::filesystem;
namespace connect = wexo_desktop_native::session::connect;
using nlohmann::json;
using namespace std::chrono_literals;

// The code the link carries in its fragment. The first test expects take to return it unchanged
// after it has passed through gio, GFile and D-Bus.
const std::string CODE = "R2V0VGhlQ29kZUJhY2stMDEyMzQ1Njc4OV9hYmNkZWZ";  // 43 characters

// An unset variable reads as the empty string, so SetUp's emptiness checks treat unset and empty
// alike.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Fixture that shares one session-bus connection across its helpers. SetUp takes the keyring lock
// and waits until io.wexo.mac has no owner. Each test then starts the app, either directly or
// through the link, and talks to its io.wexo.test.Page object. TearDown clears the app's session,
// stops the app and releases the lock by closing the descriptor.
class ReturnLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the scratch folder the test is skipped rather than failed. Once the folder is set, a
    // missing display or keyring is a hard failure.
    if (env("WEXO_TEST_SCRATCH").empty()) GTEST_SKIP() << "run through scripts/test (Xvfb and keyring)";
    ASSERT_FALSE(env("DISPLAY").empty()) << "scripts/test-session could not start Xvfb";
    ASSERT_EQ(env("WEXO_KEYRING"), "1") << "scripts/test-services.d/keyring.sh could not start gnome-keyring";
    // The keyring is shared with the keyring suite: take turns.
    const std::string lock = env("WEXO_TEST_SCRATCH") + "/wexo-keyring-tests.lock";
    lock_fd_ = ::open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd_, 0);
    // LOCK_EX blocks until the holder in the keyring suite closes its descriptor. The lock is held
    // for as long as lock_fd_ stays open, which is until TearDown.
    ASSERT_EQ(::flock(lock_fd_, LOCK_EX), 0);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
    // An app from an earlier test may still be ending after SIGTERM. Waiting for its name to go
    // keeps the link from reaching that old instance.
    ASSERT_TRUE(wait_until([&] { return !app_running(); }, 10s)) << "another instance holds io.wexo.mac";
    folder_ = fs::path(env("WEXO_TEST_SCRATCH")) / "return-link";
    fs::create_directories(folder_);
  }
  void TearDown() override {
    if (bus_ != nullptr) {
      // Clears the session through the app's own command so the shared keyring keeps nothing for
      // the next test. The answer is ignored because the page may not reply.
      if (app_running()) (void)eval("await window.__ipc.invoke('app_session_clear'); return true;");
      stop_app();
      g_object_unref(bus_);
    }
    // Closing the descriptor releases the flock so the keyring suite can take its turn.
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  // Polls every 20 ms and checks the condition before each deadline test. A 10 s limit therefore
  // allows about 500 checks before it answers false.
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  GVariant* call(const char* dest, const char* path, const char* interface, const char* method,
                 GVariant* args, std::string* failure = nullptr) {
    g_autoptr(GError) error = nullptr;
    // NO_AUTO_START stops the bus from starting the app to answer a call, so a test only reaches
    // an instance it started itself. The call times out after 20000 ms.
    GVariant* reply = g_dbus_connection_call_sync(bus_, dest, path, interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 20000, nullptr, &error);
    // A null reply means the call failed. failure gets the GError's message, or "failed" when no
    // error was set.
    if (!reply && failure) *failure = error ? error->message : "failed";
    return reply;
  }
  bool app_running() {
    // A failed call leaves owned FALSE, so the app then reads as not running.
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", "io.wexo.mac"));
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply, "(b)", &owned);
    if (reply) g_variant_unref(reply);
    return owned != FALSE;
  }
  // Runs a JavaScript function body in the app's page; nullopt when the app or page does not answer.
  std::optional<json> eval(const std::string& body) {
    std::string failure;
    GVariant* reply = call("io.wexo.mac", "/io/wexo/test", "io.wexo.test.Page", "Eval",
                           g_variant_new("(s)", body.c_str()), &failure);
    if (!reply) return std::nullopt;
    const char* text = nullptr;
    // "&s" borrows the string from the reply, so it is parsed before the reply is released. Bad
    // text gives a discarded json value instead of an exception, and eval returns that rather than
    // nullopt.
    g_variant_get(reply, "(&s)", &text);
    auto value = json::parse(text, nullptr, false);
    g_variant_unref(reply);
    return value;
  }
  bool page_ready() {
    // The page is ready only when loading has completed and window.__ipc exists. A missing or
    // non-true answer reads as not ready.
    auto r = eval("return document.readyState === 'complete' && !!window.__ipc;");
    return r && *r == true;
  }
  bool window_visible() {
    // A failed call counts as a hidden window.
    GVariant* reply = call("io.wexo.mac", "/io/wexo/test", "io.wexo.test.Page", "Window", nullptr);
    gboolean visible = FALSE;
    if (reply) g_variant_get(reply, "(b)", &visible);
    if (reply) g_variant_unref(reply);
    return visible != FALSE;
  }
  void stop_app() {
    // An app started through the link is not this process's child, so its pid is asked of the bus
    // instead of taken from app_pid_.
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", "io.wexo.mac"));
    if (reply) {
      guint32 pid = 0;
      g_variant_get(reply, "(u)", &pid);
      g_variant_unref(reply);
      if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
    // Only a child spawned here with G_SPAWN_DO_NOT_REAP_CHILD is reaped. For an app started by
    // gio, app_pid_ stays -1.
    if (app_pid_ > 0) ::waitpid(app_pid_, nullptr, 0);
    app_pid_ = -1;
    // The next test's SetUp also waits for the name, so the result is not checked here.
    wait_until([&] { return !app_running(); }, 10s);
  }

  // Installs the build's desktop entry, its Exec run through a wrapper that records the exit status.
  void install_entry(const std::string& program) {
    const fs::path status = folder_ / "status";
    // Removing the old status keeps a value from an earlier test from being read as this run's.
    fs::remove(status);
    const fs::path wrapper = folder_ / "wexo-desktop";
    // The wrapper writes the exit status to status.tmp and then renames it, so recorded_status
    // never reads a half-written number.
    std::ofstream(wrapper) << "#!/bin/sh\n\"" << program << "\" \"$@\"\necho $? > \"" << status.string()
                           << ".tmp\" && mv \"" << status.string() << ".tmp\" \"" << status.string()
                           << "\"\n";
    // owner_all gives the owner read, write and execute bits so the launcher can run the script.
    fs::permissions(wrapper, fs::perms::owner_all);
    std::ifstream in(DESKTOP_ENTRY);
    std::stringstream entry;
    for (std::string line; std::getline(in, line);)
      entry << (line.starts_with("Exec=") ? "Exec=" + wrapper.string() + " %u" : line) << "\n";
    // The io.wexo.app MimeType is what makes this entry a handler for the link, so its absence
    // stops the test.
    ASSERT_NE(entry.str().find("MimeType=x-scheme-handler/io.wexo.app;\n"), std::string::npos);
    const fs::path applications = fs::path(env("XDG_DATA_HOME")) / "applications";
    fs::create_directories(applications);
    std::ofstream(applications / "io.wexo.mac.desktop") << entry.str();
    // mimeapps.list names this entry as the default for the scheme, which is how gio open finds
    // it.
    std::ofstream(fs::path(env("XDG_CONFIG_HOME")) / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/io.wexo.app=io.wexo.mac.desktop\n";
  }
  // The exit status the wrapper recorded, once the handed-over process has ended.
  std::optional<int> recorded_status() {
    std::ifstream in(folder_ / "status");
    int status = -1;
    // A missing file or non-numeric content gives nullopt, which the polling reads as "not ended
    // yet".
    if (!(in >> status)) return std::nullopt;
    return status;
  }
  int gio_open(const std::string& address) {
    gchar* argv[] = {const_cast<gchar*>("gio"), const_cast<gchar*>("open"),
                     const_cast<gchar*>(address.c_str()), nullptr};
    gint status = -1;
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                      &status, &error))
      return -1;
    // -1 covers both a failed spawn and a gio that died from a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // -1 means no lock was taken.
  int lock_fd_ = -1;
  GDBusConnection* bus_ = nullptr;
  fs::path folder_;
  // -1 means no child to reap.
  GPid app_pid_ = -1;
};

TEST_F(ReturnLink, GioOpenHandsTheLinkToTheRunningApp) {
  // Started directly and left unreaped, so stop_app can waitpid it.
  gchar* argv[] = {const_cast<gchar*>(CONNECT_APP), nullptr};
  ASSERT_TRUE(
      g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &app_pid_, nullptr));
  ASSERT_TRUE(wait_until([&] { return page_ready(); }, 60s)) << "the app's page did not load";

  // The listener is registered before begin so the returned event cannot be missed.
  // window.returned counts deliveries.
  auto begun = eval(
      "window.returned = 0;"
      "await window.__ipc.listen('app-connect:returned', () => { window.returned++; });"
      "return await window.__ipc.invoke('app_connect_begin');");
  ASSERT_TRUE(begun && begun->is_object()) << (begun ? begun->dump() : "no answer");
  // The challenge is used twice: connect_tag derives the link's tag from it, and the verifier from
  // take must hash to it.
  const std::string challenge = (*begun)["codeChallenge"];
  EXPECT_EQ((*begun)["keyStore"], "keychain");
  // Hiding the window first lets window_visible show afterwards that the hand-over brought it
  // back.
  GVariant* put_away = call("io.wexo.mac", "/io/wexo/test", "io.wexo.test.Page", "PutAway", nullptr);
  ASSERT_NE(put_away, nullptr);
  g_variant_unref(put_away);
  EXPECT_FALSE(window_visible());

  // Here the entry launches WEXO_DESKTOP as a second process while the first instance still owns
  // io.wexo.mac.
  install_entry(WEXO_DESKTOP);
  const std::string link = "io.wexo.app:/app/return#code=" + CODE + "&tag=" + connect::connect_tag(challenge);
  EXPECT_EQ(gio_open(link), 0);
  ASSERT_TRUE(wait_until([&] { return eval("return window.returned;") == json(1); }, 30s))
      << "the page got no app-connect:returned";
  // The status file appears only once the second process has ended. Its value 0 shows that it
  // handed the link over and exited.
  ASSERT_TRUE(wait_until([&] { return recorded_status().has_value(); }, 30s));
  EXPECT_EQ(recorded_status(), 0) << "the second process did not hand over and exit 0";
  EXPECT_TRUE(window_visible());

  auto taken = eval("return await window.__ipc.invoke('app_connect_take');");
  ASSERT_TRUE(taken && taken->is_object());
  EXPECT_EQ((*taken)["state"], "returned");
  EXPECT_EQ((*taken)["code"], CODE);  // byte for byte through GFile and D-Bus, fragment included
  // sha256_b64url of the verifier must equal the challenge begin returned, which ties the verifier
  // to that begin.
  EXPECT_EQ(wexo_desktop_native::session::sha256_b64url((*taken)["codeVerifier"].get<std::string>()),
            challenge);
  // Checked again after take, so a second delivery of the event would show as 2.
  EXPECT_EQ(eval("return window.returned;"), json(1));
}

TEST_F(ReturnLink, WithTheAppNotRunningTheLinkStartsItAndTakeIsStale) {
  // This time the entry runs CONNECT_APP itself, so the link both starts the app and is its first
  // input. app_pid_ stays -1.
  install_entry(CONNECT_APP);
  // A tag of 22 'T's, with no begin called in this run.
  const std::string link = "io.wexo.app:/app/return#code=" + CODE + "&tag=" + std::string(22, 'T');
  EXPECT_EQ(gio_open(link), 0);
  ASSERT_TRUE(wait_until([&] { return page_ready(); }, 60s)) << "the link did not start the app";
  // The first take reports the link as stale, and a second take finds nothing left.
  EXPECT_EQ(eval("return await window.__ipc.invoke('app_connect_take');"), json({{"state", "stale"}}));
  EXPECT_EQ(eval("return await window.__ipc.invoke('app_connect_take');"), json({{"state", "none"}}));
}

}  // namespace
