// The WebKitGTK window: a GtkWindow holding a menu bar and one WebKitWebView. Internal to framework_gtk.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "framework/app.h"
#include "framework/gtk/gobject_ptr.h"
#include "framework/window.h"

namespace framework::gtk {

// Made on the main thread, which is where its GTK side lives; the last handle may go on any thread.
class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  GtkWebWindow(std::string label, std::weak_ptr<App> app);
  // Disconnects the handlers that carry this window; the references to the GTK objects are let go on the
  // main thread.
  ~GtkWebWindow() override;
  GtkWebWindow(const GtkWebWindow&) = delete;
  GtkWebWindow& operator=(const GtkWebWindow&) = delete;

  // Makes the native window and web view. Main thread.
  Result<void, Error> create(const WindowConfig& config, WebKitWebContext* context,
                             WebKitUserContentManager* content, const WebViewHooks& hooks,
                             std::function<void(WindowEvent)> window_event);

  const std::string& label() const override { return label_; }
  Result<std::string, Error> url() const override;
  std::shared_ptr<const PageAddress> page() const override;
  std::uint64_t page_load() const override { return page_load_.load(); }
  Result<bool, Error> is_resizable() const override;
  Result<bool, Error> is_maximized() const override;
  Result<bool, Error> is_maximizable() const override;
  Result<bool, Error> is_fullscreen() const override;
  Result<void, Error> minimize() override;
  Result<void, Error> maximize() override;
  Result<void, Error> unmaximize() override;
  Result<void, Error> set_fullscreen(bool on) override;
  Result<void, Error> set_theme(std::optional<Theme> theme) override;
  Result<void, Error> start_dragging() override;
  Result<void, Error> set_focus() override;
  Result<void, Error> unminimize() override;
  Result<void, Error> show() override;
  std::shared_ptr<NativeHandle> native_handle() const override;
  Result<void, Error> close() override;
  Result<void, Error> set_zoom(double factor) override;
  Result<bool, Error> is_focused() const override;
  // The launcher badge signal, and the window's urgency hint while a badge shows.
  Result<void, Error> set_badge(std::optional<std::int64_t> count) override;
  void post_message(std::string json) override;

  GtkWindow* native() const { return window_.get(); }
  WebKitWebView* web_view() const { return view_.get(); }
  GtkBox* layout() const { return box_; }

 private:
  Result<void, Error> alive() const;
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_uri_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);

  std::string label_;
  std::weak_ptr<App> app_;
  std::thread::id main_thread_;
  // References of our own, kept after "destroy" until the last handle goes, so that the handlers below can
  // always be disconnected.
  GObjectPtr<GtkWindow> window_;
  GObjectPtr<WebKitWebView> view_;
  GtkBox* box_ = nullptr;   // owned by the window
  SignalHandlers signals_;  // they carry this: disconnected on "destroy" and in the destructor
  WebViewHooks hooks_;
  std::function<void(WindowEvent)> window_event_;
  bool maximizable_ = true;
  bool fullscreen_ = false;
  mutable std::mutex mutex_;
  std::shared_ptr<const PageAddress> page_;  // read when the address changes, for readers on any thread
  bool destroyed_ = false;
  std::atomic<std::uint64_t> page_load_{next_page_load()};
};

// The GtkWindow behind a framework window, or nullptr when it is not a GTK window or is gone.
GtkWindow* native_window(const Window& window);

}  // namespace framework::gtk
