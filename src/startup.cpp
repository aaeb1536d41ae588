/*
 * Assembles and starts the app. configure registers components, states, menu, scheme, dispatcher
 * and the setup hook on the builder, and setup runs its steps in a fixed order once the app
 * exists. on_run_event forwards opened links to the sign-in hand-off. context_on_own_thread builds
 * the application context on a separate pthread with a larger stack and joins it before returning.
 * stop prints a message and ends the process.
 */
#include "startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "context.h"
#include "core/bridge.h"
#include "core/local_files/mod.h"
#include "core/python_sandbox.h"
#include "core/updates.h"
#include "core/window.h"
#include "core/zoom.h"
#include "dispatch.h"
#include "menu.h"
#include "native/src/session/connect.h"

namespace wexo_desktop {

void configure(framework::Builder& builder, const framework::Context& context) {
  builder.opener({.open_js_links = false})
      .process_restart()
      .manage(std::make_shared<core::updates::PendingUpdate>())
      .manage(std::make_shared<core::zoom::Zoom>())
      .manage(std::make_shared<core::local_files::LocalFolders>());
  // The updater plugin and its state are both added only when updates are configured; otherwise
  // neither exists.
  if (core::updates::is_configured(context.plugins)) {
    builder.plugin("updater").manage(
        std::make_shared<framework::updater::Component>(core::updates::updater_settings(context)));
  }
  builder.menu(menu::build_app_menu)
      .on_menu_event(menu::on_menu_event)
      .register_scheme("wexo-python", core::python_sandbox::protocol)
      .invoke_handler(invoke_handler)
      .body_limits(body_limits)
      .setup(setup);
}

framework::Result<void, framework::Error> setup(framework::App& app) {
  // If the main window cannot be built, TRY returns its error from setup and none of the later
  // steps run.
  TRY(core::window::build_main_window(app));
  // Temporary files of saves that a killed process left behind.
  core::zoom::remove_stale_saves(core::zoom::config_folder(app.context().identifier));
  // The LocalFolders state may be absent, in which case its cleanup is skipped.
  if (auto folders = app.state<core::local_files::LocalFolders>())
    core::local_files::remove_stale_saves(folders->places());
  // The zoom is restored after the main window exists and after stale temporary files are cleared.
  core::zoom::restore(app);
  menu::hide_zoom_in_alias(app);
  return {};
}

// Opened links are offered to the sign-in hand-off, every one of them; other events keep the framework's own
// handling.
void on_run_event(framework::App& app, const framework::RunEvent& event) {
  if (event.kind != framework::RunEvent::Kind::OpenUrls) return;
  // returned() is called before the || test, so every address is offered even after one has
  // already matched.
  bool came_back = false;
  for (const auto& address : event.urls) {
    const auto offered = wexo_desktop_native::session::connect::returned(address);
    came_back = came_back || offered != wexo_desktop_native::session::connect::IGNORED;
  }
  // The return is announced at most once per event, however many links matched.
  if (came_back) core::bridge::announce_connect_return(app);
}

namespace {

// 8 << 20 = 8 × 1,048,576 = 8,388,608 bytes, the 8 MiB named in the thread-creation failure
// message.
constexpr std::size_t kContextStack = 8u << 20;

struct ContextJob {
  framework::Context (*build)();
  std::optional<framework::Context> context;
  bool failed = false;
};

// Every exception is caught on the helper thread and recorded in the job, so the joining thread
// reports the failure instead of the exception escaping the thread.
void* build_context(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->context = job->build();
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(101);
}

framework::Context context_on_own_thread(framework::Context (*build)()) {
  // The job lives on the caller's stack and is passed by address; the join below keeps it alive
  // for the whole of the thread's run.
  ContextJob job{build, std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  // The attribute is destroyed before rc is checked, which is fine because it is not needed once
  // creation has been attempted.
  if (rc != 0) stop(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  // A thrown exception and a context left empty are both treated as failure.
  if (job.failed || !job.context) stop("building the application context failed");
  return std::move(*job.context);
}

}  // namespace wexo_desktop
