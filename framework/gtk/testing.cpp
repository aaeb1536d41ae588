/*
 * Test helpers that drive the GTK main loop by hand instead of through g_application_run.
 * pump_until is the core: call_js and snapshot each start an async WebKit request whose callback
 * fills a stack-held wait record, then pump the loop until that record says finished. Because the
 * callbacks point at those records, neither function returns before its callback has run.
 */
#include "framework/gtk/testing.h"

#include <optional>

#include "framework/gtk/window.h"

namespace framework::gtk {

// Checks `done` before each iteration, so it returns true at once without pumping when `done`
// already holds. Each blocking iteration ends on some event, and the 10 ms tick makes sure one
// comes that often.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A ticking source bounds each blocking iteration, so the deadline is seen without busy waiting.
  guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool finished = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      finished = false;
      break;
    }
    // Blocks until at least one source dispatches; the tick source guarantees that happens within
    // about 10 ms.
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return finished;
}

namespace {
// Filled in by the async callback in call_js: `json` set means success, otherwise `error` holds
// the message.
struct JsWait {
  bool finished = false;
  std::optional<std::string> json;
  std::string error;
};
}  // namespace

Result<std::string, Error> call_js(const Window& window, const std::string& body,
                                   std::chrono::milliseconds timeout) {
  const auto* w = dynamic_cast<const GtkWebWindow*>(&window);
  if (!w || !w->web_view()) return fail(Error{"not a live WebKitGTK window"});
  JsWait wait;
  // The body runs inside an async arrow function so it may use await and return, and its result is
  // serialized here. For example, a body of "return 1 + 1;" yields the text "2".
  const std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
  webkit_web_view_call_async_javascript_function(
      w->web_view(), wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* state = static_cast<JsWait*>(data);
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          state->error = error ? error->message : "the script failed";
        } else {
          // JSON.stringify gives undefined for a body that returns undefined or a function, so a
          // non-string result is reported as the JSON "null".
          if (jsc_value_is_string(value)) {
            g_autofree char* text = jsc_value_to_string(value);
            state->json = text;
          } else {
            state->json = "null";
          }
        }
        state->finished = true;
      },
      &wait);
  // The first wait honours the caller's timeout; the second one only keeps `wait` alive until the
  // callback fires.
  if (!pump_until([&] { return wait.finished; }, timeout)) {
    // The callback still points at `wait`: keep pumping until it has run, so nothing dangles.
    pump_until([&] { return wait.finished; }, std::chrono::hours(1));
    return fail(Error{"the script did not finish in time"});
  }
  if (!wait.json) return fail(Error{wait.error});
  return *wait.json;
}

// Takes only the visible region of the web view. The wait has no real timeout because the callback
// writes into `wait` on this stack frame.
Result<void, Error> snapshot(const Window& window, const std::string& png_path) {
  const auto* w = dynamic_cast<const GtkWebWindow*>(&window);
  if (!w || !w->web_view()) return fail(Error{"not a live WebKitGTK window"});
  struct Wait {
    bool finished = false;
    cairo_surface_t* surface = nullptr;
  } wait;
  webkit_web_view_get_snapshot(
      w->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* state = static_cast<Wait*>(data);
        // The snapshot error is discarded; a null surface is reported below as "no snapshot".
        state->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        state->finished = true;
      },
      &wait);
  pump_until([&] { return wait.finished; }, std::chrono::hours(1));
  if (!wait.surface) return fail(Error{"no snapshot"});
  auto status = cairo_surface_write_to_png(wait.surface, png_path.c_str());
  // The surface belongs to us once the snapshot has finished, so it is destroyed whether or not
  // writing the PNG succeeded.
  cairo_surface_destroy(wait.surface);
  if (status != CAIRO_STATUS_SUCCESS) return fail(Error{cairo_status_to_string(status)});
  return {};
}

}  // namespace framework::gtk
