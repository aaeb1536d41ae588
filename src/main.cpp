// Process entry: runs the shell and nothing else.
#include "framework/gtk/run.h"
#include "startup.h"

namespace wexo_desktop {

namespace {
// Kept at file scope so run(), which takes no parameters, can still hand them to the GTK run loop.
int saved_argc = 0;
char** saved_argv = nullptr;
}  // namespace

void run() {
  framework::Context context = context_on_own_thread();
  framework::Builder builder;
  configure(builder, context);
  auto app = framework::gtk::build(builder, std::move(context));
  // stop does not return, so *app below is reached only on success.
  if (!app) stop("failed to build the Wexo desktop app: " + app.error().message);
  framework::gtk::run(*app, on_run_event, saved_argc, saved_argv);
}

int main(int argc, char** argv) {
  saved_argc = argc;
  saved_argv = argv;
  run();
}

}  // namespace wexo_desktop

int main(int argc, char** argv) {
  return wexo_desktop::main(argc, argv);
}
