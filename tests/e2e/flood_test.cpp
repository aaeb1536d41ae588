// The real window under load: reloads whose pages listen, and floods of calls, also under a low process
// limit.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "framework/gtk/testing.h"
#include "framework/gtk/window.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The threads of this process, as the kernel counts them.
int threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Processes and threads of this process's user, as RLIMIT_NPROC counts them.
int user_tasks() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool mine = false;
    int task_count = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Uid:")) mine = std::stoul(line.substr(4)) == ::getuid();
      if (line.starts_with("Threads:")) task_count = std::stoi(line.substr(8));
    }
    if (mine) count += task_count;
  }
  return count;
}

class Load : public e2e::WindowTest {
 protected:
  framework::gtk::GtkWebWindow& window() { return dynamic_cast<framework::gtk::GtkWebWindow&>(*main); }

  // One key press on the window, as the keyboard gives it.
  void press(guint keyval, GdkModifierType modifiers) {
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(window().native()));
    ASSERT_NE(target, nullptr);
    GdkDisplay* display = gdk_window_get_display(target);
    g_autofree GdkKeymapKey* keys = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), gdk_keyval_to_lower(keyval), &keys,
                                      &count);
    ASSERT_GT(count, 0);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->key.window = GDK_WINDOW(g_object_ref(target));
      event->key.send_event = TRUE;
      event->key.time = GDK_CURRENT_TIME;
      event->key.state = modifiers;
      event->key.keyval = keyval;
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      event->key.group = static_cast<guint8>(keys[0].group);
      gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
  }

  // Reloads the page and waits until the new one has subscribed.
  bool reload() {
    if (js("window.stale = true; return true;") != true) return false;
    webkit_web_view_reload(window().web_view());
    return framework::gtk::pump_until(
        [&] {
          auto r = framework::gtk::call_js(*main,
                                           "if (window.stale || !window.listening) return false;"
                                           " await window.listening; return true;",
                                           2s);
          return r && *r == "true";
        },
        20s);
  }

  json deliveries_after(std::chrono::milliseconds settle) {
    framework::gtk::pump_until([] { return false; }, settle);
    return js("return window.deliveries;");
  }

  // Makes `slow` calls and `quick` ones all at once; answers which slow calls failed and how many calls of
  // each kind were answered. Each slow call marks a file of its own in `marks`, named by its number, when it
  // does its work: the even ones hold a blocking thread for `ms` first, the odd ones are real sandboxed
  // commands (one whose shell ended with a failure counts as failed).
  json flood(int slow, int quick, int ms, const fs::path& marks) {
    const std::string folder = json(marks.string()).dump();
    const std::string script =
        "const slow = [], quick = [];"
        " for (let i = 0; i < " +
        std::to_string(slow) +
        "; i++) slow.push(i % 2 === 0"
        " ? window.__ipc.invoke('test_slow', {request: {ms: " +
        std::to_string(ms) + ", mark: " + folder +
        " + '/' + i}})"
        " : window.__ipc.invoke('test_command', {request: {folder: " +
        folder +
        ", name: String(i)}}).then((code) => { if (code !== 0) throw 'exit ' + code; }));"
        " for (let i = 0; i < " +
        std::to_string(quick) +
        "; i++) quick.push(window.__ipc.invoke('test_quick', {}));"
        " const s = await Promise.allSettled(slow), q = await Promise.allSettled(quick);"
        " const failed = []; s.forEach((r, i) => { if (r.status !== 'fulfilled') failed.push(i); });"
        " return {slow: s.length, quick: q.length, failed,"
        " quickFailed: q.filter((r) => r.status !== 'fulfilled').length,"
        " reason: s.concat(q).find((r) => r.status !== 'fulfilled')?.reason ?? null};";
    auto r = framework::gtk::call_js(*main, script, 600s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? json::parse(*r) : json();
  }

  // Every slow call that answered success made its mark; every one that failed made none.
  static void expect_marks_match(const json& answered, int slow, const fs::path& marks) {
    std::vector<bool> failed(static_cast<std::size_t>(slow), false);
    for (const auto& i : answered["failed"]) failed[i.get<std::size_t>()] = true;
    int wrong = 0;
    for (int i = 0; i < slow; ++i)
      if (fs::exists(marks / std::to_string(i)) == failed[static_cast<std::size_t>(i)]) ++wrong;
    EXPECT_EQ(wrong, 0) << "calls whose answer disagrees with what they did";
  }

  static fs::path fresh_folder(const std::string& name) {
    const char* scratch = std::getenv("WEXO_TEST_SCRATCH");
    const char* tmp = std::getenv("TMPDIR");
    fs::path folder = fs::path(scratch ? scratch : tmp ? tmp : "/tmp") / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
  }
};

// Each page that listened leaves no subscription behind: after 20 reloads one key press reaches the new
// page's handler once.
TEST_F(Load, EventsReachOnlyTheCurrentPageOnce) {
  js("sessionStorage.setItem('listen', '1'); return true;");
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(reload()) << "reload " << i;

  press(GDK_KEY_O, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  EXPECT_EQ(deliveries_after(500ms), json::array({"menu:action"}));
  press(GDK_KEY_equal, GDK_CONTROL_MASK);
  press(GDK_KEY_minus, GDK_CONTROL_MASK);
  EXPECT_EQ(deliveries_after(500ms), json::array({"menu:action", "window:zoom", "window:zoom"}));

  // A handler that subscribes twice gets one subscription.
  const auto first = app->listen("test:twice", "main", 77);
  EXPECT_EQ(app->listen("test:twice", "main", 77), first);
  app->unlisten("test:twice", first);
  js("sessionStorage.removeItem('listen'); return true;");
}

TEST_F(Load, FloodIsAnsweredAndThreadsReturn) {
  const int before = threads();
  const auto marks = fresh_folder("flood-marks");
  const auto answered = flood(2000, 20000, 20, marks);
  EXPECT_EQ(answered["slow"], 2000);
  EXPECT_EQ(answered["quick"], 20000);
  EXPECT_EQ(answered["failed"], json::array()) << answered["reason"];
  EXPECT_EQ(answered["quickFailed"], 0);
  expect_marks_match(answered, 2000, marks);
  // Idle workers end after their idle time.
  EXPECT_TRUE(framework::gtk::pump_until([&] { return threads() <= before + 4; }, 40s))
      << threads() << " threads, " << before << " before the flood";
}

// Near the user's process limit the system refuses threads: those calls fail, did nothing, and the app
// goes on. Only an unprivileged user is held to the limit (see low_limit.sh).
TEST_F(Load, FloodNearTheProcessLimitFailsOnlyRefusedCalls) {
  if (::geteuid() == 0) GTEST_SKIP() << "root is not held to RLIMIT_NPROC; low_limit.sh runs this as nobody";
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(user_tasks() + 300);
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &low), 0);
  const auto marks = fresh_folder("flood-limit-marks");
  const auto answered = flood(2000, 20000, 20, marks);
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &old), 0);

  EXPECT_EQ(answered["slow"], 2000);
  EXPECT_EQ(answered["quick"], 20000);
  EXPECT_FALSE(answered["failed"].empty()) << "the limit refused no thread: nothing was shown";
  std::printf("near the limit: %zu of 2000 slow and %d of 20000 quick calls refused; the first: %s\n",
              answered["failed"].size(), answered["quickFailed"].get<int>(),
              answered["reason"].dump().c_str());
  expect_marks_match(answered, 2000, marks);
  // The app lives on and answers.
  EXPECT_EQ(js("return await window.__ipc.invoke('test_slow', {request: {ms: 1}});"), nullptr);
}

}  // namespace
