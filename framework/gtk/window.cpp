/*
 * The WebKitGTK window: a GtkWindow with a vertical box whose last child is the web view. create
 * builds both widgets, connects the GTK and WebKit signals, and loads the app page. From then on
 * the static handlers keep the cached state up to date: the fullscreen flag, the page address, the
 * page-load number and the destroyed flag. They also pass navigation, permission and load
 * decisions to the WebViewHooks. The getters and actions start with alive(), which checks under
 * the mutex whether "destroy" has been seen. The destructor sends the GTK references to the main
 * loop when the last handle goes on another thread.
 */
#include "framework/gtk/window.h"

#include <utility>

#include "framework/glib/launcher.h"
#include "framework/platform.h"

namespace framework::gtk {

GtkWebWindow::GtkWebWindow(std::string label, std::weak_ptr<App> app)
    : label_(std::move(label)), app_(std::move(app)), main_thread_(std::this_thread::get_id()) {}

GtkWebWindow::~GtkWebWindow() {
  // Disconnected first so that no handler can run with a `this` that is being destroyed.
  signals_.disconnect_all();
  // On the main thread, or with nothing held, the members release their references in the normal
  // way.
  if (std::this_thread::get_id() == main_thread_ || (!window_ && !view_)) return;
  // Another thread dropped the last handle: the GTK objects are let go on the main thread.
  using Leftovers = std::pair<GObjectPtr<GtkWindow>, GObjectPtr<WebKitWebView>>;
  // The idle callback does nothing and removes itself. Its destroy-notify then deletes the moved
  // references on the thread that runs the default main context.
  g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; },
      new Leftovers(std::move(window_), std::move(view_)),
      [](gpointer p) { delete static_cast<Leftovers*>(p); });
}

namespace {

// A top-level window with the configuration's size, limits and flags, and the app's icon. GTK keeps the
// window until it is destroyed; the pointer holds a reference of its own.
GObjectPtr<GtkWindow> make_native_window(const WindowConfig& config, const Context& ctx) {
  // A toplevel is owned by GTK once made, so the extra reference keeps the object valid after
  // "destroy" for as long as the window class holds it.
  auto window_ptr = GObjectPtr<GtkWindow>::ref(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  GtkWindow* window = window_ptr.get();
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
  // A limit that was not set becomes 0, so setting only min_width still sends valid hints with a
  // zero height.
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_accept_focus(window, config.focus);
  // The icon is used only when the buffer matches width*height*4 RGBA bytes, for example 4096
  // bytes for 32x32. A zero width, or any other size, leaves the window without an icon.
  if (ctx.icon_width &&
      ctx.icon_rgba.size() == static_cast<std::size_t>(ctx.icon_width) * ctx.icon_height * 4) {
    g_autoptr(GBytes) pixels = g_bytes_new(ctx.icon_rgba.data(), ctx.icon_rgba.size());
    g_autoptr(GdkPixbuf) icon =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(ctx.icon_width),
                                  static_cast<int>(ctx.icon_height), static_cast<int>(ctx.icon_width * 4));
    gtk_window_set_icon(window, icon);
  }
  return window_ptr;
}

// A web view of the shared context: no developer tools, no file access, no script-opened windows;
// media capture on (each request is decided by the window's hooks).
GObjectPtr<WebKitWebView> make_web_view(const WindowConfig& config, WebKitWebContext* context,
                                        WebKitUserContentManager* content) {
  // A new web view is a floating widget; ref_sink turns that floating reference into the pointer's
  // own.
  auto view_ptr = GObjectPtr<WebKitWebView>::ref_sink(WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr)));
  WebKitWebView* view = view_ptr.get();
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // Removing the drop target stops files dragged onto the view from reaching the page.
  if (!config.file_drop) gtk_drag_dest_unset(GTK_WIDGET(view));
  return view_ptr;
}

}  // namespace

Result<void, Error> GtkWebWindow::create(const WindowConfig& config, WebKitWebContext* context,
                                         WebKitUserContentManager* content, const WebViewHooks& hooks,
                                         std::function<void(WindowEvent)> window_event) {
  // Hooks and the event callback are stored before any signal is connected, since the handlers
  // read them.
  hooks_ = hooks;
  window_event_ = std::move(window_event);
  maximizable_ = config.maximizable;
  auto app = app_.lock();
  if (!app) return fail(Error{"the app is gone"});

  window_ = make_native_window(config, app->context());
  view_ = make_web_view(config, context, content);
  box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  // The view is packed at the end so that widgets packed later at the start, such as a menu bar,
  // appear above it.
  gtk_box_pack_end(box_, GTK_WIDGET(view_.get()), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_.get()), GTK_WIDGET(box_));

  signals_.connect(window_.get(), "destroy", G_CALLBACK(on_destroy), this);
  signals_.connect(window_.get(), "window-state-event", G_CALLBACK(on_state), this);
  signals_.connect(view_.get(), "decide-policy", G_CALLBACK(on_decide_policy), this);
  signals_.connect(view_.get(), "permission-request", G_CALLBACK(on_permission), this);
  signals_.connect(view_.get(), "load-changed", G_CALLBACK(on_load_changed), this);
  signals_.connect(view_.get(), "notify::uri", G_CALLBACK(on_uri_changed), this);
  signals_.connect(view_.get(), "create", G_CALLBACK(on_create), this);

  // The page is resolved against the app origin with a single slash, so config.page should not
  // begin with "/".
  const std::string page = app->context().app_origin() + "/" + config.page;
  webkit_web_view_load_uri(view_.get(), page.c_str());
  // Maximize and fullscreen are requested before the first show, so the window can open in that
  // state.
  if (config.maximized) gtk_window_maximize(window_.get());
  if (config.fullscreen) gtk_window_fullscreen(window_.get());
  if (config.visible) gtk_widget_show_all(GTK_WIDGET(window_.get()));
  return {};
}

Result<void, Error> GtkWebWindow::alive() const {
  std::lock_guard lock(mutex_);
  // destroyed_ is set by on_destroy; from then on every checked call fails with this error.
  if (destroyed_) return fail(Error{"window not found"});
  return {};
}

Result<std::string, Error> GtkWebWindow::url() const {
  // Fails both after destroy and before the view has reported any address.
  auto current = page();
  if (!current) return fail(Error{"the web view's address cannot be read"});
  return current->text;
}

std::shared_ptr<const PageAddress> GtkWebWindow::page() const {
  std::lock_guard lock(mutex_);
  return destroyed_ ? nullptr : page_;
}

Result<bool, Error> GtkWebWindow::is_resizable() const {
  TRY(alive());
  return gtk_window_get_resizable(window_.get()) != FALSE;
}
Result<bool, Error> GtkWebWindow::is_maximized() const {
  TRY(alive());
  return gtk_window_is_maximized(window_.get()) != FALSE;
}
Result<bool, Error> GtkWebWindow::is_maximizable() const {
  TRY(alive());
  // A window that is not resizable cannot be maximized, whatever the configuration said.
  return maximizable_ && gtk_window_get_resizable(window_.get());
}
Result<bool, Error> GtkWebWindow::is_fullscreen() const {
  TRY(alive());
  // Cached from window-state events rather than queried, so it lags a pending fullscreen request.
  return fullscreen_;
}
Result<void, Error> GtkWebWindow::minimize() {
  TRY(alive());
  gtk_window_iconify(window_.get());
  return {};
}
Result<void, Error> GtkWebWindow::maximize() {
  TRY(alive());
  gtk_window_maximize(window_.get());
  return {};
}
Result<void, Error> GtkWebWindow::unmaximize() {
  TRY(alive());
  gtk_window_unmaximize(window_.get());
  return {};
}
Result<void, Error> GtkWebWindow::set_fullscreen(bool on) {
  TRY(alive());
  if (on) {
    gtk_window_fullscreen(window_.get());
  } else {
    gtk_window_unfullscreen(window_.get());
  }
  return {};
}
Result<void, Error> GtkWebWindow::set_theme(std::optional<Theme> theme) {
  TRY(alive());
  // Changes the default GtkSettings, so the preference reaches every window of the process.
  // Theme::Light and nullopt both clear it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               theme == Theme::Dark ? TRUE : FALSE, nullptr);
  return {};
}
Result<void, Error> GtkWebWindow::start_dragging() {
  TRY(alive());
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_.get()));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail(Error{"no pointer to drag the window with"});
  int x = 0, y = 0;
  // Reads the pointer position in screen coordinates and starts a move drag as if button 1 had
  // been pressed there.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_.get(), 1, x, y, GDK_CURRENT_TIME);
  return {};
}
Result<void, Error> GtkWebWindow::set_focus() {
  TRY(alive());
  gtk_window_present(window_.get());
  return {};
}
Result<void, Error> GtkWebWindow::unminimize() {
  TRY(alive());
  gtk_window_deiconify(window_.get());
  return {};
}
Result<void, Error> GtkWebWindow::show() {
  TRY(alive());
  gtk_widget_show(GTK_WIDGET(window_.get()));
  return {};
}

std::shared_ptr<NativeHandle> GtkWebWindow::native_handle() const {
  std::lock_guard lock(mutex_);
  // The destroy handler takes this lock before the window goes, so the reference is taken on a live window.
  if (destroyed_ || !window_) return nullptr;
  // The handle takes a reference of its own, which its deleter hands back to the main loop.
  return std::make_shared<NativeHandle>("gtk", g_object_ref(window_.get()), [](void* object) {
    unref_when_idle(GObjectPtr<GtkWindow>::adopt(static_cast<GtkWindow*>(object)));
  });
}

Result<void, Error> GtkWebWindow::close() {
  TRY(alive());
  gtk_window_close(window_.get());
  return {};
}
Result<void, Error> GtkWebWindow::set_zoom(double factor) {
  TRY(alive());
  webkit_web_view_set_zoom_level(view_.get(), factor);
  return {};
}
Result<bool, Error> GtkWebWindow::is_focused() const {
  TRY(alive());
  return gtk_window_is_active(window_.get()) != FALSE;
}
Result<void, Error> GtkWebWindow::set_badge(std::optional<std::int64_t> count) {
  TRY(alive());
  auto app = app_.lock();
  if (!app) return fail(Error{"the app is gone"});
  // The urgency hint is set whenever count holds a value and is cleared for nullopt.
  gtk_window_set_urgency_hint(window_.get(), count ? TRUE : FALSE);
  return glib::send_badge(app->context().identifier, count);
}

void GtkWebWindow::post_message(std::string json) {
  auto app = app_.lock();
  if (!app) return;
  // The task may run after the window is gone, so it holds only a weak pointer and checks alive()
  // again.
  std::weak_ptr<GtkWebWindow> weak = weak_from_this();
  app->run_on_main([weak, json = std::move(json)] {
    auto self = weak.lock();
    if (!self || self->alive().has_value() == false) return;
    // The JSON is inserted into the script as it stands and must be a valid JavaScript expression.
    // When the page has not set up window.__ipc, the message is dropped silently.
    const std::string script = "window.__ipc && window.__ipc.receive(" + json + ");";
    webkit_web_view_evaluate_javascript(self->view_.get(), script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// Runs once: later "destroy" emissions see destroyed_ and return.
void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  {
    std::lock_guard lock(self->mutex_);
    if (self->destroyed_) return;
    self->destroyed_ = true;
  }
  // Keeps this object alive while the event callback and remove_window run, since removing the
  // window may drop the app's last handle to it.
  auto keep = self->shared_from_this();
  self->signals_.disconnect_all();
  // Observers get Destroyed before the app forgets the label.
  if (self->window_event_) self->window_event_(WindowEvent::Destroyed);
  if (auto app = self->app_.lock()) app->remove_window(self->label_);
}

gboolean GtkWebWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  // Only the fullscreen bit is tracked. Returning FALSE lets the event reach other handlers.
  self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Without a navigation hook every navigation is allowed; a null URI reaches the hook as an
      // empty string.
      const bool allowed = self->hooks_.navigation ? self->hooks_.navigation(uri ? uri : "") : true;
      if (allowed) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      (void)(self->hooks_.new_window && self->hooks_.new_window(uri ? uri : ""));
      webkit_policy_decision_ignore(decision);  // this framework never opens a second window
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Responses WebKit can show are left to its default handling; only unsupported MIME types
      // become a download when the hook accepts them, and are dropped otherwise.
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (self->hooks_.download && self->hooks_.download(uri ? uri : "")) {
          webkit_policy_decision_download(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

gboolean GtkWebWindow::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  // Every permission other than camera or microphone is denied without asking.
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  // Returning FALSE leaves the request to WebKit's default handling.
  if (!self->hooks_.media_refused) return FALSE;  // the web view's own prompt
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  bool refused = false;
  const bool audio = webkit_user_media_permission_is_for_audio_device(media);
  const bool video = webkit_user_media_permission_is_for_video_device(media);
  // The checks short-circuit: once the microphone is refused, the camera hook is not asked.
  if (audio) refused = refused || self->hooks_.media_refused(*self, MediaKind::Microphone);
  if (video) refused = refused || self->hooks_.media_refused(*self, MediaKind::Camera);
  // A media request for neither audio nor video is decided under MediaKind::Other.
  if (!audio && !video) refused = self->hooks_.media_refused(*self, MediaKind::Other);
  if (refused) {
    webkit_permission_request_deny(request);
  } else {
    webkit_permission_request_allow(request);
  }
  return TRUE;
}

void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  // The page that subscribed is going; the new one subscribes again.
  if (event == WEBKIT_LOAD_STARTED) {
    if (auto app = self->app_.lock()) app->forget_listeners(self->label_);
  }
  // Calls that arrive from here on belong to the new load; those of the page before keep the old number.
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) self->page_load_.store(next_page_load());
  // The remaining load events, such as a redirect, are not passed on.
  if (!self->hooks_.page_load) return;
  if (event == WEBKIT_LOAD_STARTED) self->hooks_.page_load(*self, PageLoad::Started);
  if (event == WEBKIT_LOAD_COMMITTED) self->hooks_.page_load(*self, PageLoad::Committed);
  if (event == WEBKIT_LOAD_FINISHED) self->hooks_.page_load(*self, PageLoad::Finished);
}

void GtkWebWindow::on_uri_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  const char* uri = webkit_web_view_get_uri(self->view_.get());
  // The new address is built outside the lock; a null URI clears the stored page so readers see no
  // address.
  auto page = uri ? std::make_shared<const PageAddress>(uri) : nullptr;
  std::lock_guard lock(self->mutex_);
  self->page_ = std::move(page);
}

GtkWidget* GtkWebWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // Returning no widget refuses every web view the page asks to create, for example through
  // window.open.
  return nullptr;
}

GtkWindow* native_window(const Window& window) {
  // nullptr for any Window that is not a GtkWebWindow.
  const auto* w = dynamic_cast<const GtkWebWindow*>(&window);
  return w ? w->native() : nullptr;
}

}  // namespace framework::gtk
