/*
 * Builds the app from the compiled-in context, applies the caller's change before the real
 * configure wiring sees it, then creates a TestApp from both.
 */
#include "shell_app.h"

#include "context.h"
#include "startup.h"

namespace wexo_test {

framework::Result<std::unique_ptr<framework::testing::TestApp>, framework::Error> shell_app(
    const ContextChange& change, framework::testing::TestApp::RunEventHandler on_run_event) {
  auto context = wexo_desktop::generated_context();
  if (change) change(context);
  framework::Builder builder;
  wexo_desktop::configure(builder, context);
  return framework::testing::TestApp::create(builder, std::move(context), std::move(on_run_event));
}

}  // namespace wexo_test
