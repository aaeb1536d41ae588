// The app: its context, managed states, windows, events, runtime and main-thread hand-off.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/channel.h"
#include "framework/config.h"
#include "framework/dialog.h"
#include "framework/ipc.h"
#include "framework/menu.h"
#include "framework/result.h"
#include "framework/runtime.h"
#include "framework/scheme.h"
#include "framework/window.h"

namespace framework {

class Platform;
class Builder;

// What run-loop events carry. OpenUrls: links the system asked the app to open.
struct RunEvent {
  enum class Kind { Ready, OpenUrls, ExitRequested, Exit };
  Kind kind;
  std::vector<std::string> urls;
};

// Builds a window and its web view from a window configuration, with hooks attached.
class WindowBuilder {
 public:
  explicit WindowBuilder(WindowConfig config) : config_(std::move(config)) {}
  WindowBuilder& hooks(WebViewHooks hooks) {
    hooks_ = std::move(hooks);
    return *this;
  }
  WindowBuilder& on_window_event(std::function<void(WindowEvent)> listener) {
    window_event_ = std::move(listener);
    return *this;
  }
  // Main thread. Fails with the platform's error text.
  Result<WindowPtr, Error> build(App& app) const;

 private:
  WindowConfig config_;
  WebViewHooks hooks_;
  std::function<void(WindowEvent)> window_event_;
};

// The app handle. Shared; methods are thread-safe unless they say "main thread".
class App : public std::enable_shared_from_this<App> {
 public:
  ~App();

  const Context& context() const { return *context_; }
  // The app origin, "<scheme>://localhost", made once. Any thread.
  const std::string& origin() const { return origin_; }

  // The managed state of type T, or nullptr when none was registered.
  template <class T>
  std::shared_ptr<T> state() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  WindowPtr window(const std::string& label) const;
  std::vector<WindowPtr> windows() const;

  // Sends an event to every listener of it, in every window / in the windows of one label.
  void emit(const std::string& event, const nlohmann::json& payload);
  void emit(const std::string& event, const nlohmann::ordered_json& payload);
  void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload);
  void emit_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload);

  // Runs work on the main thread; the second form waits for its result (never call it on the main thread).
  // When the main loop drops the work unrun (it has ended), the wait ends with std::future_error
  // (broken_promise).
  void run_on_main(std::function<void()> job);
  template <class F>
  auto run_on_main_sync(F&& f) -> std::invoke_result_t<F> {
    using T = std::invoke_result_t<F>;
    // Owned by the job: dropping the job unrun breaks the promise and wakes the waiter.
    auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(f));
    auto future = task->get_future();
    run_on_main([task = std::move(task)] { (*task)(); });
    return future.get();
  }
  bool on_main_thread() const;

  Runtime& runtime() { return runtime_; }
  // The built menu; nullptr before it exists or when the app has none. Main thread.
  MenuHandle* menu();
  // System dialogs. Main thread.
  Dialogs& dialogs();
  // Opens a URL with the system's default handler (for the opener component). Any thread.
  Result<void, Error> open_url(const std::string& url);
  // Quits the event loop and starts the app again.
  void restart();
  void exit(int code);

  // The start sequence, the same on every backend, run once when the event loop is ready: gives the backend
  // the menu model (when the builder has a menu), makes the configuration's windows marked `create`, then
  // runs the setup hook. Main thread. Stops at the first step that fails, with "Failed to setup app: " and
  // that step's text.
  Result<void, Error> start();

  // Event subscriptions of the pages (the framework's listen and unlisten commands). A handler listens to an
  // event once: listening again gives the subscription it has.
  std::uint64_t listen(const std::string& event, const std::string& window_label, std::uint64_t handler);
  void unlisten(const std::string& event, std::uint64_t event_id);
  // Ends the subscriptions of a window's page, as the page it made them is going (a load starts).
  void forget_listeners(const std::string& window_label);

  // Framework internals, used by the backends.
  Platform& platform() { return *platform_; }
  const Builder& builder() const { return *builder_; }
  void add_window(WindowPtr window);
  void remove_window(const std::string& label);
  bool restart_requested() const { return restart_requested_; }

 private:
  friend class Builder;
  App(std::shared_ptr<const Context> context, std::shared_ptr<Builder> builder,
      std::unique_ptr<Platform> platform);
  void emit_text(const std::string* label, const std::string& event, const std::string& payload_json);

  std::shared_ptr<const Context> context_;
  std::string origin_;
  std::shared_ptr<Builder> builder_;
  std::unique_ptr<Platform> platform_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  Runtime runtime_;

  mutable std::mutex mutex_;
  std::vector<WindowPtr> windows_;
  struct Listener {
    std::uint64_t id;
    std::string event;
    std::string window;
    std::uint64_t handler;
  };
  std::vector<Listener> listeners_;
  std::uint64_t next_listener_ = 1;
  bool restart_requested_ = false;
};

using AppPtr = std::shared_ptr<App>;

// Collects what an app is made of; a backend then builds and runs it.
class Builder {
 public:
  struct OpenerSettings {
    bool open_js_links = true;  // a page script that opens clicked links in the system browser
  };
  struct RestartSettings {};

  Builder& opener(OpenerSettings settings);
  Builder& process_restart(RestartSettings settings = {});
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    states_.emplace(std::type_index(typeid(T)), std::move(state));
    return *this;
  }
  // Adds a plugin by name with the context's settings for it (the updater).
  Builder& plugin(std::string name);
  Builder& menu(std::function<Menu(App&)> build);
  Builder& on_menu_event(std::function<void(App&, const std::string& id)> handler);
  Builder& register_scheme(std::string scheme, SchemeHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  // The bounds of the app's runtime (Runtime::Limits' defaults unless set).
  Builder& runtime(Runtime::Limits limits);
  // The body limits of each command; commands it gives nothing for keep the small ones.
  Builder& body_limits(std::function<BodyLimits(std::string_view command)> limits);
  Builder& setup(std::function<Result<void, Error>(App&)> hook);

  // Creates the app with a backend's platform. Used by backends.
  Result<AppPtr, Error> build(Context context, std::unique_ptr<Platform> platform);

  // What the backends read.
  std::optional<OpenerSettings> opener_settings;
  bool restart_component = false;
  std::vector<std::string> plugins;
  std::function<Menu(App&)> menu_builder;
  std::vector<std::function<void(App&, const std::string&)>> menu_handlers;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  InvokeHandler invoke;
  std::function<BodyLimits(std::string_view)> body_limits_of;
  std::function<Result<void, Error>(App&)> setup_hook;
  Runtime::Limits runtime_limits;

 private:
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace framework
