#include "framework/testing/app.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include <glib-object.h>

#include "framework/glib/launcher.h"
#include "framework/hex.h"

namespace framework::testing {

// ---- FakeWindow -----------------------------------------------------------------------------------------

FakeWindow::FakeWindow(std::string label, std::string url, WebViewHooks hooks,
                       std::function<void(WindowEvent)> events, std::string app_identifier)
    : label_(std::move(label)),
      hooks_(std::move(hooks)),
      events_(std::move(events)),
      app_identifier_(std::move(app_identifier)),
      stand_in_(g_object_new(G_TYPE_OBJECT, nullptr)) {
  // The address lives inside State, so it is set here after the member initializers.
  state_.url = std::move(url);
}

// The window drops only its own reference; each handle from native_handle holds a separate one and
// may outlive the window.
FakeWindow::~FakeWindow() {
  g_object_unref(stand_in_);
}

// Closed is checked before fail_with, so a closed window reports "window not found" even when
// fail_with is set.
Result<void, Error> FakeWindow::check() const {
  std::lock_guard lock(mutex_);
  if (state_.closed) return fail(Error{"window not found"});
  if (state_.fail_with) return fail(Error{*state_.fail_with});
  return {};
}

Result<std::string, Error> FakeWindow::url() const {
  std::lock_guard lock(mutex_);
  // Reading the address bypasses check, so fail_with does not affect it; a closed window and a
  // nullopt url give the same error.
  if (state_.closed || !state_.url) return fail(Error{"the web view's address cannot be read"});
  return *state_.url;
}

// url() takes the lock itself, so none is held here; a failed read yields nullptr rather than an
// error.
std::shared_ptr<const PageAddress> FakeWindow::page() const {
  auto address = url();
  return address ? std::make_shared<const PageAddress>(std::move(*address)) : nullptr;
}

// Each query fails the way check does, then takes the lock again to read one State flag;
// FAKE_CHANGE below follows the same pattern but writes instead.
#define FAKE_QUERY(name, member)                 \
  Result<bool, Error> FakeWindow::name() const { \
    TRY(check());                                \
    std::lock_guard lock(mutex_);                \
    return state_.member;                        \
  }
FAKE_QUERY(is_resizable, resizable)
FAKE_QUERY(is_maximized, maximized)
FAKE_QUERY(is_maximizable, maximizable)
FAKE_QUERY(is_fullscreen, fullscreen)
FAKE_QUERY(is_focused, focused)
#undef FAKE_QUERY

#define FAKE_CHANGE(signature, body)          \
  Result<void, Error> FakeWindow::signature { \
    TRY(check());                             \
    std::lock_guard lock(mutex_);             \
    body;                                     \
    return {};                                \
  }
FAKE_CHANGE(minimize(), state_.minimized = true)
FAKE_CHANGE(maximize(), state_.maximized = true)
FAKE_CHANGE(unmaximize(), state_.maximized = false)
FAKE_CHANGE(set_fullscreen(bool on), state_.fullscreen = on)
FAKE_CHANGE(set_theme(std::optional<Theme> theme), state_.theme = theme)
FAKE_CHANGE(start_dragging(), (void)0)
FAKE_CHANGE(set_focus(), state_.focused = true)
FAKE_CHANGE(unminimize(), state_.minimized = false)
FAKE_CHANGE(show(), state_.visible = true)
FAKE_CHANGE(set_zoom(double factor), state_.zoom = factor)
#undef FAKE_CHANGE

Result<void, Error> FakeWindow::set_badge(std::optional<std::int64_t> count) {
  // Unlike the macro-made changes, the lock is released before the signal is sent, so the glib
  // call runs without the window's mutex.
  TRY(check());
  {
    std::lock_guard lock(mutex_);
    // A refused badge leaves the previously stored badge unchanged.
    if (state_.badge_refused) return fail(Error{"the badge was not sent"});
    state_.badge = count;
  }
  // Without an app identifier the badge is only recorded in the state.
  if (app_identifier_.empty()) return {};
  return glib::send_badge(app_identifier_, count);
}

std::shared_ptr<NativeHandle> FakeWindow::native_handle() const {
  std::lock_guard lock(mutex_);
  // Foreign hands out the same GObject under the toolkit name "foreign"; each handle takes its own
  // reference, and its deleter releases it.
  if (state_.closed || state_.native == Native::None) return nullptr;
  return std::make_shared<NativeHandle>(state_.native == Native::StandIn ? "gtk" : "foreign",
                                        g_object_ref(stand_in_),
                                        [](void* object) { g_object_unref(object); });
}

// close fails on an already closed window through check, while destroy tolerates repeated calls.
Result<void, Error> FakeWindow::close() {
  TRY(check());
  destroy();
  return {};
}

// The listener is copied out under the lock, so on_message may replace it while the old one runs.
void FakeWindow::post_message(std::string json) {
  std::shared_ptr<const std::function<void(const std::string&)>> listener;
  {
    std::lock_guard lock(mutex_);
    if (state_.closed) return;
    listener = message_listener_;
    // With no listener the text can be moved into the store; otherwise it is copied because the
    // listener still needs it.
    if (!listener) {
      messages_.push_back(std::move(json));
      return;
    }
    // The message is stored before the listener runs, and the listener runs outside the lock, so
    // it may call messages() without deadlocking.
    messages_.push_back(json);
  }
  (*listener)(json);
}

void FakeWindow::on_message(std::function<void(const std::string& json)> listener) {
  std::lock_guard lock(mutex_);
  using Listener = std::function<void(const std::string&)>;
  // An empty function is stored as nullptr, which post_message treats as no listener.
  message_listener_ = listener ? std::make_shared<const Listener>(std::move(listener)) : nullptr;
}

FakeWindow::State FakeWindow::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void FakeWindow::set_state(const State& state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

void FakeWindow::set_url(std::optional<std::string> url) {
  std::lock_guard lock(mutex_);
  state_.url = std::move(url);
}

std::vector<nlohmann::json> FakeWindow::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  // nlohmann::json::parse throws on text that is not valid JSON, so every posted message must be
  // JSON.
  for (const auto& m : messages_) out.push_back(nlohmann::json::parse(m));
  return out;
}

std::vector<nlohmann::json> FakeWindow::events(const std::string& name) const {
  std::vector<nlohmann::json> out;
  // Example: a message {"kind":"event","event":"ready","payload":{"x":1}} contributes {"x":1} to
  // events("ready"); value() treats a missing "kind" or "event" as "".
  for (const auto& m : messages())
    if (m.value("kind", "") == "event" && m.value("event", "") == name) out.push_back(m["payload"]);
  return out;
}

void FakeWindow::clear_messages() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

bool FakeWindow::navigate(const std::string& url) {
  // A refused navigation returns before page_load or the address change.
  if (hooks_.navigation && !hooks_.navigation(url)) return false;
  // The load counter advances twice: Started sees one value, and Committed and Finished see a
  // fresh one taken before the address is replaced.
  page_load_.store(next_page_load());
  if (hooks_.page_load) hooks_.page_load(*this, PageLoad::Started);
  page_load_.store(next_page_load());
  // The address is set before Committed, so that hook already reads the new url.
  set_url(url);
  if (hooks_.page_load) hooks_.page_load(*this, PageLoad::Committed);
  if (hooks_.page_load) hooks_.page_load(*this, PageLoad::Finished);
  return true;
}

bool FakeWindow::media_refused(MediaKind kind) {
  // Without a media hook, media is refused.
  return hooks_.media_refused ? hooks_.media_refused(*this, kind) : true;
}
bool FakeWindow::new_window_allowed(const std::string& url) {
  // Without a hook, new windows and downloads are denied.
  return hooks_.new_window && hooks_.new_window(url);
}
bool FakeWindow::download_allowed(const std::string& url) {
  return hooks_.download && hooks_.download(url);
}

void FakeWindow::destroy() {
  {
    std::lock_guard lock(mutex_);
    // Only the first call flips closed and fires Destroyed; the event is sent outside the lock.
    if (state_.closed) return;
    state_.closed = true;
  }
  if (events_) events_(WindowEvent::Destroyed);
}

// ---- FakeDialogs ----------------------------------------------------------------------------------------

void FakeDialogs::pick_folder(const FolderPick& pick, const WindowPtr&,
                              std::function<void(std::optional<std::string>)> done) {
  // With unanswered set, done is never called, as for a dialog torn down before anyone chose.
  if (unanswered) return;
  // An unset answer function cancels with nullopt; confirm below answers false.
  done(folder ? folder(pick) : std::nullopt);
}
void FakeDialogs::pick_save_path(const SavePick& pick, const WindowPtr&,
                                 std::function<void(std::optional<std::string>)> done) {
  if (unanswered) return;
  done(save ? save(pick) : std::nullopt);
}
void FakeDialogs::confirm(const Alert& a, const WindowPtr&, std::function<void(bool)> done) {
  if (unanswered) return;
  done(alert ? alert(a) : false);
}

// ---- the menu -------------------------------------------------------------------------------------------

namespace {

// Keeps its own copy of the menu; set_accelerator edits that copy, while hide_keep_accelerator
// only records the id.
class FakeMenu final : public MenuHandle {
 public:
  explicit FakeMenu(Menu menu) : menu_(std::move(menu)) {}

  std::vector<MenuItemState> submenu_items(const std::string& label) const override {
    std::vector<MenuItemState> items;
    // Only the first top-level submenu with this label is read, and only its direct items; nested
    // submenus are skipped.
    for (const auto& sub : menu_.submenus) {
      if (sub.label != label) continue;
      for (const auto& e : sub.entries)
        if (const auto* item = std::get_if<MenuItem>(&e))
          items.push_back({item->id, item->label, key_of(*item)});
      break;
    }
    return items;
  }
  std::vector<std::string> items_with_key(const std::string& key) const override {
    std::vector<std::string> ids;
    // Unlike submenu_items, this searches items at every depth.
    for_each_item([&](const MenuItem& item) {
      if (key_of(item) == key) ids.push_back(item.id);
    });
    return ids;
  }
  void set_accelerator(const std::string& id, const std::string& accelerator) override {
    for_each_item([&](MenuItem& item) {
      if (item.id == id) item.accelerator = accelerator;
    });
  }
  // Duplicate ids are kept as given.
  void hide_keep_accelerator(const std::string& id) override { hidden_.push_back(id); }

  const Menu& model() const { return menu_; }

  // The key an accelerator shows: "+" for Plus, else the part after the last "+".
  static std::string key_of(const MenuItem& item) {
    const auto& a = item.accelerator;
    if (a.empty()) return "";
    // Example: "Ctrl++" gives "+", "Ctrl+Plus" gives "+", "Ctrl+Shift+K" gives "K", and "F5" with
    // no "+" gives "F5".
    if (a.ends_with("++")) return "+";
    auto plus = a.rfind('+');
    std::string k = plus == std::string::npos ? a : a.substr(plus + 1);
    if (k == "Plus" || k == "NumpadAdd") return "+";
    return k;
  }
  const std::vector<std::string>& hidden() const { return hidden_; }
  bool is_own_item(const std::string& id) const {
    bool found = false;
    // Visits every item at every depth without stopping early.
    for_each_item([&](const MenuItem& item) { found = found || item.id == id; });
    return found;
  }

 private:
  template <class F>
  static void walk(std::vector<MenuEntry>& entries, F& f) {
    for (auto& e : entries) {
      if (auto* item = std::get_if<MenuItem>(&e)) f(*item);
      if (auto* sub = std::get_if<Submenu>(&e)) walk(sub->entries, f);
    }
  }
  template <class F>
  void for_each_item(F f) const {
    // The const_cast lets one walker serve both const and non-const callers; const callers pass
    // functions that only read.
    auto& self = const_cast<FakeMenu&>(*this);
    for (auto& sub : self.menu_.submenus) walk(sub.entries, f);
  }
  Menu menu_;
  std::vector<std::string> hidden_;
};

}  // namespace

// ---- the platform ---------------------------------------------------------------------------------------

class TestApp::Platform final : public framework::Platform {
 public:
  // thread_ is the last member declared, so the mutex, condition variable and queue exist before
  // loop() starts.
  Platform() : thread_([this] { loop(); }) {}
  ~Platform() override {
    {
      std::lock_guard lock(mutex_);
      // The loop returns only once the queue is empty, so jobs still queued run before join
      // returns.
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  std::unique_ptr<FakeMenu> menu_;
  FakeDialogs dialogs_;
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  bool quit_ = false;
  bool drop_work_ = false;  // work sent to the main thread is dropped unrun

  // The test app's own work (calls, on_main): queued even while other work is dropped.
  void run_own(std::function<void()> job) { queue(std::move(job), true); }

 protected:
  // Work from App::run_on_main is queued as not own, so drop_work_ applies to it.
  void run_on_main_impl(std::function<void()> job) override { queue(std::move(job), false); }
  void queue(std::function<void()> job, bool own) {
    {
      std::lock_guard lock(mutex_);
      // A discarded job never runs and nothing reports that it was dropped.
      if (stopping_ || (drop_work_ && !own)) return;
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }
  // The player thread counts as the main thread.
  bool on_main_thread_impl() const override { return std::this_thread::get_id() == thread_.get_id(); }

  Result<WindowPtr, Error> create_window_impl(App& app, const WindowConfig& config, const WebViewHooks& hooks,
                                              std::function<void(WindowEvent)> window_event) override {
    // The page address is the app origin, a "/" and the configured page.
    auto window = std::make_shared<FakeWindow>(config.label, app.context().app_origin() + "/" + config.page,
                                               hooks, std::move(window_event), app.context().identifier);
    return WindowPtr(window);
  }
  // Replacing the menu destroys the previous FakeMenu, so a pointer to it from menu() no longer
  // refers to a live menu.
  void set_menu_impl(App&, Menu menu) override { menu_ = std::make_unique<FakeMenu>(std::move(menu)); }
  MenuHandle* menu_impl() override { return menu_.get(); }
  Dialogs& dialogs_impl() override { return dialogs_; }
  Result<void, Error> open_url_impl(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return {};
  }
  // Only the request is recorded; the exit code is ignored and nothing stops.
  void quit_impl(int) override {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Reached only when stopping_ is set; while jobs remain, they keep running even after
      // stopping.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The lock is released during the job, so the job can queue more work.
      lock.unlock();
      job();
      // The job is destroyed before relocking, so references it captured, such as to the app, are
      // released here; the destructor's use_count wait relies on this.
      job = nullptr;
      lock.lock();
    }
  }
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// ---- TestApp --------------------------------------------------------------------------------------------

Result<std::unique_ptr<TestApp>, Error> TestApp::create(Builder& builder, Context context,
                                                        RunEventHandler on_run_event) {
  auto platform = std::make_unique<Platform>();
  std::unique_ptr<TestApp> test(new TestApp());
  // The raw pointer is taken before build takes ownership of the platform.
  test->platform_ = platform.get();
  test->app_ = TRY(builder.build(std::move(context), std::move(platform)));
  test->on_run_event_ = std::move(on_run_event);

  Result<void, Error> ready{};
  // ready is captured by reference; on_main waits for the job, so it is still alive.
  test->on_main([&] { ready = test->app_->start(); });
  if (!ready) return fail(std::move(ready).error());
  return test;
}

TestApp::~TestApp() {
  // The app must end on this thread: its platform joins the main-thread player, which may not end itself.
  // So let queued main-thread work and finishing tasks drop their references first.
  if (!app_) return;
  // Jobs run in order, so waiting for this empty job lets every earlier queued job finish.
  on_main([] {});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls each millisecond for up to ten seconds until this is the only owner; the reset happens
  // regardless.
  while (app_.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  app_.reset();
}

void TestApp::on_main(const std::function<void()>& job) {
  std::promise<void> done;
  // Queued as own work, so it runs even while main work is dropped. Calling on_main from a job on
  // the player thread would wait forever, because the queued job sits behind it.
  platform_->run_own([&] {
    job();
    done.set_value();
  });
  done.get_future().wait();
}

std::future<CallResult> TestApp::call_async(const std::string& command, const nlohmann::json& payload,
                                            const CallOptions& options) {
  // The async path takes its raw body from options; call_raw passes its own bytes instead.
  return send(command, payload, options, options.raw_body);
}

CallResult TestApp::call_raw(const std::string& command, Bytes body, const CallOptions& options) {
  return send(command, nullptr, options, std::move(body)).get();
}

std::future<CallResult> TestApp::send(const std::string& command, const nlohmann::json& payload,
                                      const CallOptions& options, std::optional<Bytes> raw) {
  const std::string origin = app_->context().app_origin();
  IpcCall call;
  std::string encoded;
  for (char ch : command) {
    const auto c = static_cast<unsigned char>(ch);
    // Unreserved characters pass through and all others become uppercase %XX, e.g. "a b/c" becomes
    // "a%20b%2Fc".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += ch;
    } else {
      encoded += '%';
      append_hex(encoded, c, HexCase::upper);
    }
  }
  call.url = "ipc://localhost/" + encoded;
  call.method = "POST";
  call.headers = options.headers;
  // The origin header is appended after the caller's headers.
  call.headers.push_back({"origin", options.origin.value_or(origin)});
  if (raw) {
    call.headers.push_back({"content-type", "application/octet-stream"});
    call.body = body_of(std::move(*raw));
  } else {
    call.headers.push_back({"content-type", "application/json"});
    // options.body replaces the dumped payload text.
    std::string text = options.body ? *options.body : payload.dump();
    call.body = body_of(Bytes(text.begin(), text.end()));
  }
  // A body source overrides both body kinds, but the content-type chosen above stays.
  if (options.body_source) call.body = options.body_source;
  auto window = this->window(options.label);
  if (!window) {
    // A window created on demand shows the index page, with no hooks and no event callback.
    window = std::make_shared<FakeWindow>(options.label, origin + "/index.html", WebViewHooks{}, nullptr,
                                          app_->context().identifier);
    app_->add_window(window);
  }
  // The page address stays changed after the call.
  if (options.page_url) window->set_url(*options.page_url);
  call.window = window;

  auto promise = std::make_shared<std::promise<CallResult>>();
  auto future = promise->get_future();
  // The queued call holds only a weak reference, so it does not keep the app alive.
  std::weak_ptr<App> weak = app_;
  platform_->run_own([weak, call = std::move(call), promise]() mutable {
    auto app = weak.lock();
    // If the app is gone, the promise is destroyed unset, and waiting on the future throws
    // std::future_error (broken_promise).
    if (!app) return;
    handle_ipc(app, std::move(call), [promise](SchemeResponse response) {
      CallResult result;
      result.status = response.status;
      // Only status 200 counts as ok.
      result.ok = response.status == 200;
      result.secret = response.secret;
      const auto* type = find_header(response.headers, "content-type");
      // The reply counts as raw only when the content-type is exactly application/octet-stream.
      result.raw = type && *type == "application/octet-stream";
      result.text.assign(reinterpret_cast<const char*>(response.body.data()), response.body.size());
      promise->set_value(std::move(result));
    });
  });
  return future;
}

CallResult TestApp::call(const std::string& command, const nlohmann::json& payload,
                         const CallOptions& options) {
  return call_async(command, payload, options).get();
}

nlohmann::json CallResult::value() const {
  if (raw) return nullptr;
  // With exceptions disabled, invalid text yields a discarded value instead of throwing.
  return nlohmann::json::parse(text, nullptr, false);
}

std::shared_ptr<FakeWindow> TestApp::window(const std::string& label) const {
  // Gives nullptr when there is no window of this label or it is not a FakeWindow.
  return std::dynamic_pointer_cast<FakeWindow>(app_->window(label));
}

void TestApp::drop_main_work(bool drop) {
  // Set under the platform mutex because queue reads drop_work_ under that lock.
  std::lock_guard lock(platform_->mutex_);
  platform_->drop_work_ = drop;
}

FakeDialogs& TestApp::dialogs() {
  return platform_->dialogs_;
}

std::vector<std::string> TestApp::opened_urls() const {
  std::lock_guard lock(platform_->mutex_);
  return platform_->opened_;
}

bool TestApp::quit_requested() const {
  std::lock_guard lock(platform_->mutex_);
  return platform_->quit_;
}

MenuHandle* TestApp::menu() {
  // nullptr until the app has set a menu.
  return platform_->menu_.get();
}

Menu TestApp::menu_model() const {
  // Returns a copy of the model, with accelerator changes applied.
  return platform_->menu_ ? platform_->menu_->model() : Menu{};
}

std::vector<std::string> TestApp::hidden_menu_items() const {
  return platform_->menu_ ? platform_->menu_->hidden() : std::vector<std::string>{};
}

void TestApp::choose_menu_item(const std::string& id) {
  on_main([&] {
    // Ids absent from the app's own model, such as standard items, do nothing; otherwise every
    // menu handler runs on the player thread, in order.
    if (!platform_->menu_ || !platform_->menu_->is_own_item(id)) return;
    for (const auto& handler : app_->builder().menu_handlers) handler(*app_, id);
  });
}

void TestApp::run_event(const RunEvent& event) {
  on_main([&] {
    // Without a run-event handler the event is ignored.
    if (on_run_event_) on_run_event_(*app_, event);
  });
}

}  // namespace framework::testing
