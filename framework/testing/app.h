// The in-process backend: the real app, bridge and access list without GTK, so tests call commands as a
// page would. A dedicated thread plays the main thread.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/bridge.h"
#include "framework/platform.h"

namespace framework::testing {

// A window whose state tests set and read. Thread-safe.
class FakeWindow final : public Window {
 public:
  // With an app identifier, set_badge also sends the launcher badge signal for that app, as the real
  // backend does (framework/glib/launcher.h).
  FakeWindow(std::string label, std::string url, WebViewHooks hooks, std::function<void(WindowEvent)> events,
             std::string app_identifier = {});
  ~FakeWindow() override;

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
  // A stand-in native window of toolkit "gtk" (a plain GObject), unless the state says otherwise.
  std::shared_ptr<NativeHandle> native_handle() const override;
  Result<void, Error> close() override;
  Result<void, Error> set_zoom(double factor) override;
  Result<bool, Error> is_focused() const override;
  // Keeps the badge in the state; then sends the signal (when the window has an app identifier).
  Result<void, Error> set_badge(std::optional<std::int64_t> count) override;
  void post_message(std::string json) override;

  // What native_handle gives: the stand-in, the stand-in under another toolkit's name, or nothing.
  enum class Native { StandIn, Foreign, None };

  // What tests set and read.
  struct State {
    std::optional<std::string> url;  // nullopt: the web view's address cannot be read
    bool resizable = true, maximized = false, maximizable = true, fullscreen = false, minimized = false;
    bool focused = false, closed = false, visible = true;
    Native native = Native::StandIn;
    std::optional<Theme> theme;
    double zoom = 1.0;
    std::optional<std::int64_t> badge;
    bool badge_refused = false;            // set_badge fails
    std::optional<std::string> fail_with;  // every window call fails with this text
  };
  State state() const;
  void set_state(const State& state);
  void set_url(std::optional<std::string> url);
  // Messages posted to the page, as JSON values, in order.
  std::vector<nlohmann::json> messages() const;
  // Events of one name posted to the page: their payloads, in order.
  std::vector<nlohmann::json> events(const std::string& name) const;
  void clear_messages();
  // Calls `listener` with each message's JSON text as it is posted, on the posting thread; replaces the
  // previous listener, nullptr removes it.
  void on_message(std::function<void(const std::string& json)> listener);

  // Simulations of what the web view would do (call on the main thread: TestApp::on_main).
  bool navigate(const std::string& url);  // asks the navigation guard; loads when allowed
  bool media_refused(MediaKind kind);
  bool new_window_allowed(const std::string& url);
  bool download_allowed(const std::string& url);
  void destroy();

 private:
  Result<void, Error> check() const;
  std::string label_;
  WebViewHooks hooks_;
  std::function<void(WindowEvent)> events_;
  std::string app_identifier_;
  mutable std::mutex mutex_;
  State state_;
  std::vector<std::string> messages_;
  void* stand_in_;  // GObject
  std::shared_ptr<const std::function<void(const std::string&)>> message_listener_;
  std::atomic<std::uint64_t> page_load_{next_page_load()};
};

// Dialog answers scripted by tests; unset answers cancel.
class FakeDialogs final : public Dialogs {
 public:
  std::function<std::optional<std::string>(const FolderPick&)> folder;
  std::function<std::optional<std::string>(const SavePick&)> save;
  std::function<bool(const Alert&)> alert;
  // Every dialog is dropped without an answer, as one torn down before the person chose.
  bool unanswered = false;

  void pick_folder(const FolderPick& pick, const WindowPtr& parent,
                   std::function<void(std::optional<std::string>)> done) override;
  void pick_save_path(const SavePick& pick, const WindowPtr& parent,
                      std::function<void(std::optional<std::string>)> done) override;
  void confirm(const Alert& alert, const WindowPtr& parent, std::function<void(bool)> done) override;
};

// What one call answered.
struct CallResult {
  bool ok = false;
  int status = 0;
  bool raw = false;
  bool secret = false;           // the bridge wipes the answer's buffers once handed over
  std::string text;              // JSON text (or the raw bytes as they are)
  nlohmann::json value() const;  // the JSON value; null for raw replies
};

struct CallOptions {
  std::string label = "main";
  // Sets the calling web view's page before the call (it stays so). A window of another label is made on
  // demand, showing the app's index page.
  std::optional<std::string> page_url;
  // The calling frame's origin ("origin" header); default: the app origin.
  std::optional<std::string> origin;
  Headers headers;
  std::optional<Bytes> raw_body;    // sends bytes instead of JSON
  std::optional<std::string> body;  // sends this exact body text as JSON
  BodySource body_source;           // reads the body through this source instead
};

class TestApp {
 public:
  using RunEventHandler = std::function<void(App&, const RunEvent&)>;
  // Builds the app, then runs its start sequence (App::start) on the main-thread player: the menu, the
  // automatic windows, the setup hook ("Failed to setup app: " and the error on failure).
  static Result<std::unique_ptr<TestApp>, Error> create(Builder& builder, Context context,
                                                        RunEventHandler on_run_event = {});
  ~TestApp();

  CallResult call(const std::string& command, const nlohmann::json& payload = nlohmann::json::object(),
                  const CallOptions& options = {});
  std::future<CallResult> call_async(const std::string& command, const nlohmann::json& payload,
                                     const CallOptions& options = {});
  // Sends `body` as the call's raw body, without copying it (options.raw_body is not read).
  CallResult call_raw(const std::string& command, Bytes body, const CallOptions& options = {});

  AppPtr app() const { return app_; }
  std::shared_ptr<FakeWindow> window(const std::string& label) const;
  FakeDialogs& dialogs();
  std::vector<std::string> opened_urls() const;
  bool quit_requested() const;
  MenuHandle* menu();
  // The built menu model, with the changes made through MenuHandle applied.
  Menu menu_model() const;
  std::vector<std::string> hidden_menu_items() const;
  // Chooses a menu item as a person would: own items reach the menu handlers; standard items do nothing.
  void choose_menu_item(const std::string& id);
  // Runs a job on the main thread and waits for it.
  void on_main(const std::function<void()>& job);
  // While set, work sent to the main thread (App::run_on_main) is dropped unrun, as by a main loop that
  // has ended; the test app's own calls and on_main still run.
  void drop_main_work(bool drop);
  void run_event(const RunEvent& event);

 private:
  TestApp() = default;
  std::future<CallResult> send(const std::string& command, const nlohmann::json& payload,
                               const CallOptions& options, std::optional<Bytes> raw);
  class Platform;
  Platform* platform_ = nullptr;
  AppPtr app_;
  RunEventHandler on_run_event_;
};

}  // namespace framework::testing
