#include "startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "context.h"
#include "core/local_files/mod.h"
#include "core/python_sandbox.h"
#include "core/updates.h"
#include "core/window.h"
#include "core/zoom.h"
#include "dispatch.h"
#include "menu.h"

namespace wexo_desktop {

void configure(framework::Builder& builder, const framework::Context& context) {
  builder.opener({.open_js_links = false})
      .process_restart()
      .manage(std::make_shared<core::updates::PendingUpdate>())
      .manage(std::make_shared<core::zoom::Zoom>())
      .manage(std::make_shared<core::local_files::LocalFolders>());
  if (core::updates::is_configured(context.plugins)) {
    builder.plugin("updater").manage(
        std::make_shared<framework::updater::Component>(core::updates::updater_settings(context)));
  }
  builder.menu(menu::build_app_menu)
      .on_menu_event(menu::on_menu_event)
      .register_scheme("wexo-python", core::python_sandbox::protocol)
      .invoke_handler(invoke_handler)
      .setup(setup);
}

framework::Result<void, framework::Error> setup(framework::App& app) {
  TRY(core::window::build_main_window(app));
  core::zoom::restore(app);
  menu::hide_zoom_in_alias(app);
  return {};
}

// Sign-in return links are offered here once the sign-in hand-off exists; other events keep the
// framework's own handling.
void on_run_event(framework::App&, const framework::RunEvent&) {}

namespace {

constexpr std::size_t kContextStack = 8u << 20;

struct ContextJob {
  framework::Context (*build)();
  std::optional<framework::Context> context;
  bool failed = false;
};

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
  ContextJob job{build, std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) stop(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) stop("building the application context failed");
  return std::move(*job.context);
}

}  // namespace wexo_desktop
