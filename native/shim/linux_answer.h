// The Linux shims' main thread: the thread that owns GLib's default main context (the GTK main loop).
#pragma once

#include <glib.h>

#include <functional>

namespace wexo_shim {

namespace detail {
inline gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
inline void drop(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}
}  // namespace detail

// Runs the work on the main thread: at once when this is it (or no loop runs), else queued there.
inline void on_main(std::function<void()> work) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, detail::run_once,
                             new std::function<void()>(std::move(work)), detail::drop);
}

// Queues the work on the main thread, behind what is queued already; never runs it before returning.
inline void queue_on_main(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, detail::run_once, new std::function<void()>(std::move(work)),
                  detail::drop);
}

}  // namespace wexo_shim
