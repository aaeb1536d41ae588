/*
 * Holds the app's windows and the pages' event subscriptions behind one mutex, and passes
 * main-thread work, menus, dialogs and quitting to the backend's Platform. The Builder collects
 * handlers, limits and states. When Builder::build creates the App, it gives the App a copy of the
 * Builder. App::start then runs once: menu first, then the configured windows, then the setup
 * hook. Events are matched to listeners by event name and window label. Each match becomes a JSON
 * message, and these messages are posted to windows only after the lock is released.
 */
#include "framework/app.h"

#include <algorithm>

#include "framework/json_writer.h"
#include "framework/platform.h"
#include "framework/restart.h"

namespace framework {

// Members are initialised in declaration order, so origin_ reads context_ and runtime_ reads
// builder_ only after those are set; reordering the fields in the class would break this.
App::App(std::shared_ptr<const Context> context, std::shared_ptr<Builder> builder,
         std::unique_ptr<Platform> platform)
    : context_(std::move(context)),
      origin_(context_->app_origin()),
      builder_(std::move(builder)),
      platform_(std::move(platform)),
      runtime_(builder_->runtime_limits) {}

App::~App() = default;

// Linear scan under the lock; the first window with that label wins, nullptr when none has it.
WindowPtr App::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

// Returns a copy, so callers can walk the windows without holding mutex_.
std::vector<WindowPtr> App::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

void App::add_window(WindowPtr window) {
  std::lock_guard lock(mutex_);
  windows_.push_back(std::move(window));
}

void App::remove_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  // Removes every window carrying the label, not just the first.
  std::erase_if(windows_, [&](const WindowPtr& w) { return w->label() == label; });
  // The label's subscriptions go too, so later emits stop building messages for a window that no
  // longer exists.
  std::erase_if(listeners_, [&](const Listener& l) { return l.window == label; });
}

// Messages are built while the lock is held and posted after it is released, so no window receives
// a message while mutex_ is held. Example: two listeners of "tick" in window "main" give two
// deliveries, each with its own handler and id.
void App::emit_text(const std::string* label, const std::string& event, const std::string& payload_json) {
  std::vector<std::pair<WindowPtr, std::string>> deliveries;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_) {
      // A null label means every window; otherwise only listeners registered for that window label
      // match.
      if (l.event != event || (label && l.window != *label)) continue;
      // Every window with the listener's label gets its own copy, so windows sharing a label each
      // receive the event.
      for (const auto& w : windows_) {
        if (w->label() != l.window) continue;
        std::string text;
        json_writer::Writer(text)
            .begin_object()
            .key("event")
            .string(event)
            .key("handler")
            .number(l.handler)
            .key("id")
            .number(l.id)
            .key("kind")
            .string("event")
            .key("payload")
            .raw(payload_json)
            .end_object();
        deliveries.emplace_back(w, std::move(text));
      }
    }
  }
  for (auto& [w, text] : deliveries) w->post_message(std::move(text));
}

void App::emit(const std::string& event, const nlohmann::json& payload) {
  emit_text(nullptr, event, to_json_text(payload));
}
void App::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  emit_text(nullptr, event, to_json_text(payload));
}
void App::emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) {
  emit_text(&label, event, to_json_text(payload));
}
void App::emit_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) {
  emit_text(&label, event, to_json_text(payload));
}

// The same event, window and handler give back the existing id. Example: listen("x", "main", 7)
// twice returns 1 both times; a later listen("x", "main", 8) returns 2. Ids only grow and are
// never reused.
std::uint64_t App::listen(const std::string& event, const std::string& window_label, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  for (const auto& l : listeners_)
    if (l.event == event && l.window == window_label && l.handler == handler) return l.id;
  auto id = next_listener_++;
  listeners_.push_back({id, event, window_label, handler});
  return id;
}

void App::unlisten(const std::string& event, std::uint64_t event_id) {
  std::lock_guard lock(mutex_);
  // Both the id and the event must match; an id given with the wrong event name removes nothing.
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == event_id && l.event == event; });
}

void App::forget_listeners(const std::string& window_label) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.window == window_label; });
}

void App::run_on_main(std::function<void()> job) {
  platform_->run_on_main(std::move(job));
}
bool App::on_main_thread() const {
  return platform_->on_main_thread();
}
MenuHandle* App::menu() {
  return platform_->menu();
}
Dialogs& App::dialogs() {
  return platform_->dialogs();
}
Result<void, Error> App::open_url(const std::string& url) {
  return platform_->open_url(url);
}

void App::restart() {
  {
    std::lock_guard lock(mutex_);
    // Set before the quit, so whoever checks restart_requested() after the loop ends sees the
    // request.
    restart_requested_ = true;
  }
  platform_->quit(0);
}

void App::exit(int code) {
  platform_->quit(code);
}

// Windows whose config has create unset are skipped. Windows built before a failing step remain
// registered with the app.
Result<void, Error> App::start() {
  auto setup_failed = [](const Error& error) { return fail(Error{"Failed to setup app: " + error.message}); };
  if (builder_->menu_builder) platform_->set_menu(*this, builder_->menu_builder(*this));
  for (const auto& config : context_->windows) {
    if (!config.create) continue;
    auto window = WindowBuilder(config).build(*this);
    if (!window) return setup_failed(window.error());
  }
  if (builder_->setup_hook) {
    auto done = builder_->setup_hook(*this);
    if (!done) return setup_failed(done.error());
  }
  return {};
}

Result<WindowPtr, Error> WindowBuilder::build(App& app) const {
  // TRY returns the platform's error early, so only a window that was created is added.
  auto window = TRY(app.platform().create_window(app, config_, hooks_, window_event_));
  app.add_window(window);
  return window;
}

Builder& Builder::opener(OpenerSettings settings) {
  opener_settings = settings;
  return *this;
}
Builder& Builder::process_restart(RestartSettings) {
  restart_component = true;
  (void)restart::executable();  // resolved now: a later update may put another program at that path
  return *this;
}
Builder& Builder::plugin(std::string name) {
  plugins.push_back(std::move(name));
  return *this;
}
Builder& Builder::menu(std::function<Menu(App&)> build) {
  menu_builder = std::move(build);
  return *this;
}
Builder& Builder::on_menu_event(std::function<void(App&, const std::string&)> handler) {
  menu_handlers.push_back(std::move(handler));
  return *this;
}
Builder& Builder::register_scheme(std::string scheme, SchemeHandler handler) {
  schemes.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke = std::move(handler);
  return *this;
}
Builder& Builder::runtime(Runtime::Limits limits) {
  runtime_limits = std::move(limits);
  return *this;
}
Builder& Builder::body_limits(std::function<BodyLimits(std::string_view command)> limits) {
  body_limits_of = std::move(limits);
  return *this;
}
Builder& Builder::setup(std::function<Result<void, Error>(App&)> hook) {
  setup_hook = std::move(hook);
  return *this;
}

Result<AppPtr, Error> Builder::build(Context context, std::unique_ptr<Platform> platform) {
  // Checks come before anything is built, so a failed build creates no App and touches no
  // platform.
  if (context.app_scheme.empty()) return fail(Error{"the context names no app scheme"});
  if (!context.assets) return fail(Error{"the context has no embedded files"});
  for (const auto& [scheme, handler] : schemes) {
    // Example: with app scheme "wexo", both register_scheme("wexo", …) and register_scheme("ipc",
    // …) fail with "the scheme … is taken by the framework".
    if (scheme == context.app_scheme || scheme == "ipc")
      return fail(Error{"the scheme " + scheme + " is taken by the framework"});
  }
  // The App keeps its own copy of this builder, so changes made to the builder after build do not
  // reach the built app.
  auto builder = std::make_shared<Builder>(*this);
  // The App constructor is private and Builder is its friend, which is why the App is created with
  // new here and not through make_shared.
  AppPtr app(new App(std::make_shared<const Context>(std::move(context)), builder, std::move(platform)));
  // State lookups use the exact type registered with manage<T>; a base or derived type finds
  // nothing.
  app->states_ = states_;
  return app;
}

}  // namespace framework
