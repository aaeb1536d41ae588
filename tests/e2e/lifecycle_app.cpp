// The app as wexo-desktop runs it (the real start-up and run loop, under bus names of its own), showing the
// window test page, with two test commands that put the shell's own work in flight:
//
//   test_write {name}   a replacing write of 5 MB to files/<name> in $LIFECYCLE_DIR, by the shell's write
//   test_command {}     `sleep 314` in the command sandbox, run as local_command runs it
//
//   LIFECYCLE_MODE=menu|close|term|restart lifecycle_app
//
// Once its page has ten commands and twenty write loops in flight, the app creates $LIFECYCLE_DIR/busy and
// quits by the way named: the Quit key (ctrl+q), closing the window, SIGTERM, or the page's restart. A run
// that finds $LIFECYCLE_DIR/busy already there is the restarted one: it writes its process id to
// $LIFECYCLE_DIR/second and waits to be ended.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "commands.h"
#include "context.h"
#include "core/local_files/bookmark.h"
#include "core/local_files/command/command.h"
#include "core/local_files/linux/trash.h"
#include "core/local_files/ops.h"
#include "dispatch.h"
#include "framework/gtk/run.h"
#include "framework/gtk/window.h"
#include "startup.h"

namespace e2e {
std::shared_ptr<const framework::Assets> page_bundle();
}

namespace {

namespace fs = std::filesystem;
namespace lf = wexo_desktop::core::local_files;
using namespace wexo_desktop;

constexpr std::size_t kWriteBytes = 5u << 20;

std::string mode;
std::weak_ptr<framework::App> APP;

fs::path dir() {
  const char* d = std::getenv("LIFECYCLE_DIR");
  return d ? fs::path(d) : fs::path("/nonexistent");
}

// The one shared folder, files/ in $LIFECYCLE_DIR.
std::vector<lf::Root> roots() {
  const auto path = fs::canonical(dir() / "files").string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto id = lf::folder_id(fd);
  ::close(fd);
  return {lf::Root("files-root", "files", path, true, id ? std::optional(*id) : std::nullopt)};
}

framework::Result<framework::Reply> put_file(RawRequest request) {
  const auto name = request.value.value("name", std::string("unnamed"));
  const std::string content(kWriteBytes, static_cast<char>('a' + name.size() % 26));
  lf::linux::Trash trash;
  const auto all = roots();
  auto written = lf::ops::write(all, "files/" + name, content, true, trash);
  if (!written) return framework::fail(framework::Error(written.error().message));
  return framework::Reply::null();
}

framework::Result<framework::Reply> run_sleep(framework::AppPtr app, RawRequest) {
  const auto all = roots();
  lf::command::CommandRequest request{"sleep 314", "files", false, false, false};
  const auto snapshots = (dir() / "snapshots").string();
  try {
    auto ran = app->runtime()
                   .spawn_blocking(
                       [&] { return lf::command::run_command(all, request, snapshots, std::nullopt, {}); })
                   .get();
    if (!ran) return framework::fail(framework::Error(ran.error().message));
  } catch (const std::exception&) {
    return framework::fail(framework::Error("the command did not finish"));
  }
  return framework::Reply::null();
}

constexpr Command kRows[] = {
    command<put_file>("test_write", Mode::Async),
    command<run_sleep>("test_command", Mode::Async),
};

framework::gtk::GtkWebWindow* main_window() {
  auto app = APP.lock();
  auto window = app ? app->window("main") : nullptr;
  return dynamic_cast<framework::gtk::GtkWebWindow*>(window.get());
}

void evaluate(const std::string& script) {
  if (auto* w = main_window())
    webkit_web_view_evaluate_javascript(w->web_view(), script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

int commands_in_flight() {
  const char* tmp = std::getenv("TMPDIR");
  int n = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(tmp ? tmp : "/tmp", error))
    if (entry.path().filename().string().starts_with("wexo-cmd-")) ++n;
  return n;
}

bool a_write_done() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir() / "files", error))
    if (entry.is_regular_file() && entry.file_size() == kWriteBytes) return true;
  return false;
}

void press_quit_key(GtkWindow* window) {
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gdk_window_get_display(target);
  g_autofree GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_q, &keys, &count);
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(target));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.state = GDK_CONTROL_MASK;
  event->key.keyval = GDK_KEY_q;
  event->key.hardware_keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// Puts the work in flight, then quits once it is.
gboolean drive(gpointer) {
  static int step = 0;
  auto* window = main_window();
  if (!window) return G_SOURCE_CONTINUE;
  if (step == 0) {
    if (webkit_web_view_is_loading(window->web_view())) return G_SOURCE_CONTINUE;
    evaluate(
        "for (let i = 0; i < 10; i++) window.__ipc.invoke('test_command', {request: {}}).catch(() => {});"
        " for (let w = 0; w < 20; w++) (async () => { for (;;) { try {"
        " await window.__ipc.invoke('test_write', {request: {name: 'f' + w}}); } catch (e) {"
        " if (String(e).includes('could not start')) return; } } })();");
    step = 1;
    return G_SOURCE_CONTINUE;
  }
  if (commands_in_flight() < 10 || !a_write_done()) return G_SOURCE_CONTINUE;
  std::ofstream(dir() / "busy") << ::getpid();
  if (mode == "menu") press_quit_key(window->native());
  if (mode == "close") gtk_window_close(window->native());
  if (mode == "term") ::kill(::getpid(), SIGTERM);
  if (mode == "restart") evaluate("window.__ipc.invoke('plugin:process|restart', {});");
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const char* named = std::getenv("LIFECYCLE_MODE");
  mode = named ? named : "";
  const bool second = fs::exists(dir() / "busy");
  auto context = context_on_own_thread();
  // A bus name per way, so that runs of the other ways at the same time are not taken for this instance.
  context.identifier = "io.wexo.lifecycle." + (mode.empty() ? std::string("none") : mode);
  context.assets = e2e::page_bundle();
  for (const auto& row : kRows) context.access.commands.emplace_back(row.name);
  framework::Builder builder;
  configure(builder, context);
  static const Dispatcher dispatcher({std::span<const Command>(kRows)});
  builder.invoke_handler([](framework::Invoke& call) { return dispatcher(call) || invoke_handler(call); });
  builder.setup([second](framework::App& app) -> framework::Result<void> {
    TRY(setup(app));
    if (second) {
      std::ofstream(dir() / "second") << ::getpid();
    } else {
      g_timeout_add(20, drive, nullptr);
    }
    return {};
  });
  auto app = framework::gtk::build(builder, std::move(context));
  if (!app) stop("failed to build the app: " + app.error().message);
  APP = *app;
  framework::gtk::run(*app, on_run_event, argc, argv);
}
