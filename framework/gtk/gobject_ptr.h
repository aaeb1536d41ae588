// Owning GObject references and signal connections for the WebKitGTK backend. Internal to framework_gtk.
//
//   auto view = GObjectPtr<WebKitWebView>::ref_sink(WEBKIT_WEB_VIEW(webkit_web_view_new()));  // a new widget
//   auto context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());   // a reference we were
//   given auto window = GObjectPtr<GtkWindow>::ref(gtk_widget_get_toplevel(...));         // one of our own
//
// Locals that GLib already knows how to free read better with g_autoptr / g_autofree.
#pragma once

#include <glib-object.h>

#include <utility>
#include <vector>

namespace framework::gtk {

// One strong reference to a GObject, dropped when the pointer dies. Whether it takes over a reference the
// caller holds (adopt) or takes one of its own (ref, ref_sink) is said where it is made. Like the objects
// it points to, use it on the main thread.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns, such as the result of a *_new function (transfer full).
  static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
  // Takes a reference of its own to an object someone else owns (transfer none).
  static GObjectPtr ref(T* object) {
    if (object != nullptr) g_object_ref(object);
    return GObjectPtr(object);
  }
  // Takes a new widget's floating reference, or one of its own when the reference is no longer floating.
  static GObjectPtr ref_sink(T* object) {
    if (object != nullptr) g_object_ref_sink(object);
    return GObjectPtr(object);
  }

  GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
    if (object_ != nullptr) g_object_ref(object_);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectPtr() { reset(); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  void reset() {
    if (T* object = std::exchange(object_, nullptr)) g_object_unref(object);
  }
  // Gives up the reference without dropping it: the caller now owns it.
  [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }

 private:
  explicit GObjectPtr(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// Signal handlers connected by one owner, with their ids, disconnected together by disconnect_all() or when
// this dies (a handler whose data is the owner must not outlive it). The instances must outlive this: their
// owner keeps them (with a GObjectPtr). Main thread; disconnect_all() may run on any thread, as GObject's
// handler table has its own lock.
class SignalHandlers {
 public:
  SignalHandlers() = default;
  SignalHandlers(const SignalHandlers&) = delete;
  SignalHandlers& operator=(const SignalHandlers&) = delete;
  ~SignalHandlers() { disconnect_all(); }

  template <class T>
  void connect(T* instance, const char* signal, GCallback callback, gpointer data) {
    handlers_.push_back({G_OBJECT(instance), g_signal_connect(instance, signal, callback, data)});
  }
  void disconnect_all() {
    for (const auto& handler : handlers_) g_signal_handler_disconnect(handler.instance, handler.id);
    handlers_.clear();
  }

 private:
  struct Handler {
    GObject* instance;
    gulong id;
  };
  std::vector<Handler> handlers_;
};

// Drops a reference from an idle callback of the main loop: for an object that GTK goes on using after the
// signal handler that runs now has returned.
template <class T>
void unref_when_idle(GObjectPtr<T> object) {
  if (!object) return;
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, object.release(),
      g_object_unref);
}

}  // namespace framework::gtk
