// The Linux shims' main thread: the thread that owns GLib's default main context (the GTK main loop).
#pragma once

#include <glib.h>

#include <functional>
#include <memory>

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

// Queues the work on the main thread, behind what is queued already; never runs it before returning. When
// the main loop drops the work unrun, `dropped` runs instead, on the thread that drops it, so that nobody
// waits for an answer that will never come.
inline void queue_on_main(std::function<void()> work, std::function<void()> dropped = {}) {
  struct Queued {
    std::function<void()> work, dropped;
    bool ran = false;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* queued = static_cast<Queued*>(data);
        queued->ran = true;
        queued->work();
        return G_SOURCE_REMOVE;
      },
      new Queued{std::move(work), std::move(dropped)},
      [](gpointer data) {
        std::unique_ptr<Queued> queued(static_cast<Queued*>(data));
        if (!queued->ran && queued->dropped) queued->dropped();
      });
}

}  // namespace wexo_shim
