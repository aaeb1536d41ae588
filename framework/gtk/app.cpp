// The WebKitGTK platform: GtkApplication, the web context with the app's schemes, windows and the loop.
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "framework/bridge.h"
#include "framework/gtk/dialogs.h"
#include "framework/hex.h"
#include "framework/gtk/gobject_ptr.h"
#include "framework/gtk/menu.h"
#include "framework/gtk/run.h"
#include "framework/gtk/window.h"
#include "framework/platform.h"
#include "framework/restart.h"
#include "framework/sys.h"
#include "framework/wipe.h"
#include "ipc_js.h"

namespace framework::gtk {
namespace {

// The bridge script's calls carry the process's call key and their body's length in these headers.
constexpr std::string_view kKeyHeader = "x-ipc-key";
constexpr std::string_view kLengthHeader = "x-ipc-length";

// Whether two texts are equal, in a time that does not depend on where they differ.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A body length as the bridge script writes it: decimal digits only, no sign, no leading zero.
std::optional<std::size_t> read_length(std::string_view text) {
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// Reads the body of an admitted call. Only calls of the bridge script are read: the engine cannot hand
// over some bodies (a Blob, a File, form data holding a file) and ends the process when asked for them, and
// a call made around the bridge may carry one. The body goes into one buffer of its declared length; a body
// over the limit is refused unread, and one that does not match its length is refused. Main thread.
BodyRead read_call_body(WebKitURISchemeRequest* request, const std::string& key, const std::string& given_key,
                        const std::string* length_text, std::size_t limit) {
  BodyRead read;
  if (given_key.empty() || !same_text(given_key, key)) {
    read.refusal = "the call did not come through the page bridge";
    return read;
  }
  const auto length = length_text ? read_length(*length_text) : std::nullopt;
  if (!length) {
    read.refusal = "the call does not give its body's length";
    return read;
  }
  if (*length > limit) {
    read.too_large = true;
    return read;
  }
  g_autoptr(GInputStream) stream = webkit_uri_scheme_request_get_http_body(request);
  read.bytes.resize(*length);
  gsize got = 0;
  bool whole = *length == 0 || (stream &&
                                g_input_stream_read_all(stream, read.bytes.data(), read.bytes.size(), &got,
                                                        nullptr, nullptr) &&
                                got == read.bytes.size());
  if (whole && stream) {
    std::uint8_t more = 0;
    whole = g_input_stream_read(stream, &more, 1, nullptr, nullptr) == 0;
  }
  if (!whole) {
    wipe(read.bytes);
    Bytes().swap(read.bytes);
    read.refusal = "the call's body does not match its length";
  }
  return read;
}

Headers read_headers(WebKitURISchemeRequest* request) {
  Headers headers;
  SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request);
  if (!soup) return headers;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
    headers.push_back({std::move(lower), value});
  }
  return headers;
}

// Answers a scheme request, then lets go of it. Main thread.
void finish(GObjectPtr<WebKitURISchemeRequest> request, SchemeResponse response) {
  auto* bytes_holder = new Bytes(std::move(response.body));
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
      bytes_holder->data(), bytes_holder->size(), [](gpointer p) { delete static_cast<Bytes*>(p); },
      bytes_holder);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) reply =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& h : response.headers) {
    if (g_ascii_strcasecmp(h.name.c_str(), "content-type") == 0) {
      // The response takes the bare MIME type; parameters such as the charset stay in the header.
      const std::string mime = h.value.substr(0, h.value.find(';'));
      webkit_uri_scheme_response_set_content_type(reply, mime.c_str());
    }
    soup_message_headers_append(headers, h.name.c_str(), h.value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  webkit_uri_scheme_request_finish_with_response(request.get(), reply);
}

// What a registered scheme serves. Owned by the web context, which may outlive the app (web views hold it).
struct SchemeSlot {
  std::weak_ptr<App> app;
  std::string scheme;
  SchemeHandler handler;  // empty for the framework's own schemes
  std::string key;        // the bridge script's call key (scheme "ipc")
};

// Where the bridge script takes the call key.
constexpr std::string_view kKeyPlaceholder = "__IPC_CALL_KEY__";

// A new call key: 32 random bytes in hex, made once per process. Ends the process when the system gives no
// random bytes, as a guessable key would let any page of the app hand the engine a body it cannot read.
std::string call_key() {
  std::uint8_t bytes[32] = {};
  if (!sys::random_bytes(bytes)) {
    std::fprintf(stderr, "no random bytes for the bridge's call key\n");
    std::abort();
  }
  std::string key = hex(bytes);
  wipe(bytes, sizeof bytes);
  return key;
}

// Serves a page's file from the app's embedded files, with the content security policy on HTML.
SchemeResponse serve_asset(const App& app, const char* raw_path) {
  std::string path = raw_path ? raw_path : "";
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  g_autofree char* decoded = g_uri_unescape_string(path.c_str(), nullptr);
  if (decoded) path = decoded;
  const auto& ctx = app.context();
  SchemeResponse response;
  const EmbeddedFile* file = ctx.assets->find(path);
  auto content = file ? ctx.assets->read(path) : std::nullopt;
  if (!content) {
    response.status = 404;
    response.headers = {{"content-type", "text/plain"}};
    const std::string text = "not found";
    response.body.assign(text.begin(), text.end());
    return response;
  }
  response.headers = {{"content-type", std::string(file->mime)}};
  if (file->mime.starts_with("text/html"))
    response.headers.push_back({"content-security-policy", ctx.csp_header()});
  response.body = std::move(*content);
  return response;
}

// The framework window whose web view made the request, or nullptr.
WindowPtr calling_window(const App& app, WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  for (const auto& w : app.windows()) {
    auto* gw = dynamic_cast<GtkWebWindow*>(w.get());
    if (gw && gw->web_view() == view) return w;
  }
  return nullptr;
}

SchemeRequest scheme_request(const App& app, WebKitURISchemeRequest* request) {
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.url = webkit_uri_scheme_request_get_uri(request);
  req.method = method ? method : "GET";
  req.headers = read_headers(request);
  auto window = calling_window(app, request);
  req.window_label = window ? window->label() : "";
  return req;
}

// A command call: answered by the bridge, possibly later and from a worker thread. The request's reference
// travels with the answer to the main thread, where finish lets go of it; an answer never given keeps it,
// as a WebKit object is not to be let go on a worker.
void serve_ipc(const AppPtr& app, const std::string& key, GObjectPtr<WebKitURISchemeRequest> request) {
  IpcCall call;
  const char* method = webkit_uri_scheme_request_get_http_method(request.get());
  call.url = webkit_uri_scheme_request_get_uri(request.get());
  call.method = method ? method : "GET";
  call.headers = read_headers(request.get());
  // The key and the length are the bridge's own; commands never see them.
  std::string given_key;
  std::optional<std::string> length;
  std::erase_if(call.headers, [&](Header& h) {
    if (h.name == kKeyHeader) {
      given_key = std::move(h.value);
      return true;
    }
    if (h.name == kLengthHeader) {
      length = std::move(h.value);
      return true;
    }
    return false;
  });
  // Called by handle_ipc before it returns, while the request is still held.
  call.body = [raw = request.get(), &key, given_key = std::move(given_key), length](std::size_t limit) {
    return read_call_body(raw, key, given_key, length ? &*length : nullptr, limit);
  };
  call.window = calling_window(*app, request.get());
  WebKitURISchemeRequest* pending = request.release();
  handle_ipc(app, std::move(call), [weak = std::weak_ptr<App>(app), pending](SchemeResponse response) {
    auto live = weak.lock();
    if (!live) return;
    if (live->on_main_thread())
      return finish(GObjectPtr<WebKitURISchemeRequest>::adopt(pending), std::move(response));
    auto shared = std::make_shared<SchemeResponse>(std::move(response));
    live->run_on_main([pending, shared] {
      finish(GObjectPtr<WebKitURISchemeRequest>::adopt(pending), std::move(*shared));
    });
  });
}

void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* slot = static_cast<SchemeSlot*>(data);
  auto app = slot->app.lock();
  if (!app) {
    g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the app is gone");
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  auto held = GObjectPtr<WebKitURISchemeRequest>::ref(request);
  if (slot->scheme == "ipc") {
    serve_ipc(app, slot->key, std::move(held));
  } else if (slot->handler) {
    finish(std::move(held), slot->handler(scheme_request(*app, request)));
  } else {
    finish(std::move(held), serve_asset(*app, webkit_uri_scheme_request_get_path(request)));
  }
}

// Every download is cancelled as it starts: nothing a page downloads is saved.
void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

class GtkPlatform final : public Platform {
 public:
  GtkPlatform() : main_thread_(std::this_thread::get_id()) {}

  // Sets up the GTK application and the web context with the bridge script and the schemes. Main thread.
  void init(const AppPtr& app) {
    const auto& ctx = app->context();
    application_ = GObjectPtr<GtkApplication>::adopt(
        gtk_application_new(ctx.identifier.c_str(), G_APPLICATION_HANDLES_OPEN));
    context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
    content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    key_ = call_key();
    std::string bridge = IPC_JS;
    const auto at = bridge.find(kKeyPlaceholder);
    if (at != std::string::npos) bridge.replace(at, kKeyPlaceholder.size(), key_);
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    wipe(bridge);
    webkit_user_content_manager_add_script(content_.get(), script);
    g_signal_connect(context_.get(), "download-started", G_CALLBACK(on_download), nullptr);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    add_scheme(app, ctx.app_scheme, {});
    webkit_security_manager_register_uri_scheme_as_secure(security, ctx.app_scheme.c_str());
    add_scheme(app, "ipc", {}, key_);
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
    for (const auto& [scheme, handler] : app->builder().schemes) {
      add_scheme(app, scheme, handler);
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    }
  }

  GtkApplication* application() const { return application_.get(); }
  int exit_code() const { return exit_code_; }
  // Once the loop has ended nothing runs the main thread's work: what is queued and what is sent later is
  // dropped unrun, which breaks the promises its waiters hold. Any thread.
  void end_main_work() {
    std::list<std::function<void()>> dropped;
    {
      std::lock_guard lock(main_work_->mutex);
      main_work_->ended = true;
      dropped.swap(main_work_->jobs);
    }
  }

 protected:
  void run_on_main_impl(std::function<void()> job) override {
    std::unique_lock lock(main_work_->mutex);
    if (main_work_->ended) {
      lock.unlock();
      return;  // dropped here, on the sender's thread: its waiter ends now
    }
    if (on_main_thread_impl()) {
      lock.unlock();
      return job();
    }
    auto* sent = new SentJob{main_work_, main_work_->jobs.insert(main_work_->jobs.end(), std::move(job))};
    lock.unlock();
    // Always through a source: g_main_context_invoke would run the job on the sending thread whenever the
    // main thread is between iterations or has left the loop.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
          auto* mine = static_cast<SentJob*>(p);
          std::function<void()> next;
          {
            std::lock_guard guard(mine->work->mutex);
            if (mine->work->ended) return G_SOURCE_REMOVE;
            next = std::move(*mine->at);
            mine->work->jobs.erase(mine->at);
          }
          next();
          return G_SOURCE_REMOVE;
        },
        sent, [](gpointer p) { delete static_cast<SentJob*>(p); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }
  bool on_main_thread_impl() const override { return std::this_thread::get_id() == main_thread_; }

  Result<WindowPtr, Error> create_window_impl(App& app, const WindowConfig& config, const WebViewHooks& hooks,
                                              std::function<void(WindowEvent)> window_event) override {
    if (app.window(config.label)) return fail(Error{"a window labelled " + config.label + " already exists"});
    auto window = std::make_shared<GtkWebWindow>(config.label, app.weak_from_this());
    TRY(window->create(config, context_.get(), content_.get(), hooks, std::move(window_event)));
    if (g_application_get_is_registered(G_APPLICATION(application_.get())))
      gtk_application_add_window(application_.get(), window->native());
    if (menu_model_ && !menu_) {
      auto quit_app = [this] { quit(0); };
      menu_ = GtkMenu::build(
          *menu_model_, window->native(), window->web_view(), app.context().product_name,
          app.context().version.text(),
          [&app](const std::string& id) {
            for (const auto& handler : app.builder().menu_handlers) handler(app, id);
          },
          quit_app);
      gtk_box_pack_start(window->layout(), menu_->bar(), FALSE, FALSE, 0);
      gtk_widget_show_all(menu_->bar());
    }
    return WindowPtr(window);
  }
  // The menu bar is built with the first window made after this.
  void set_menu_impl(App&, Menu menu) override { menu_model_ = std::move(menu); }
  MenuHandle* menu_impl() override { return menu_.get(); }
  Dialogs& dialogs_impl() override { return dialogs_; }
  Result<void, Error> open_url_impl(const std::string& url) override {
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
      return fail(Error{error ? error->message : "the link could not be opened"});
    return {};
  }
  void quit_impl(int code) override {
    exit_code_ = code;
    run_on_main([this] { g_application_quit(G_APPLICATION(application_.get())); });
  }

 private:
  // The web context owns the slot, as it may outlive this platform.
  void add_scheme(const AppPtr& app, const std::string& scheme, SchemeHandler handler, std::string key = {}) {
    auto* slot = new SchemeSlot{app, scheme, std::move(handler), std::move(key)};
    webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), on_scheme, slot,
                                           [](gpointer p) { delete static_cast<SchemeSlot*>(p); });
  }

  // Work sent to the main thread and not yet run. Shared with the loop's sources, which may outlive this.
  struct MainWork {
    std::mutex mutex;
    bool ended = false;
    std::list<std::function<void()>> jobs;
  };
  struct SentJob {
    std::shared_ptr<MainWork> work;
    std::list<std::function<void()>>::iterator at;
  };

  std::thread::id main_thread_;
  std::shared_ptr<MainWork> main_work_ = std::make_shared<MainWork>();
  std::string key_;
  GObjectPtr<GtkApplication> application_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_;
  std::optional<Menu> menu_model_;
  std::unique_ptr<GtkMenu> menu_;
  GtkDialogs dialogs_;
  int exit_code_ = 0;
};

struct RunState {
  AppPtr app;
  RunEventHandler handler;
  bool ready = false;
};

void on_activate(GApplication* application, gpointer data) {
  auto* state = static_cast<RunState*>(data);
  auto& app = *state->app;
  if (state->ready) {
    for (const auto& w : app.windows()) (void)w->set_focus();
    return;
  }
  state->ready = true;
  g_application_hold(application);
  if (auto started = app.start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    std::exit(101);
  }
  if (state->handler) state->handler(app, RunEvent{RunEvent::Kind::Ready, {}});
  g_application_release(application);
}

void on_open(GApplication* application, GFile** files, gint count, const gchar*, gpointer data) {
  auto* state = static_cast<RunState*>(data);
  if (!state->ready) on_activate(application, data);
  RunEvent event{RunEvent::Kind::OpenUrls, {}};
  for (gint i = 0; i < count; ++i) {
    char* uri = g_file_get_uri(files[i]);
    if (!uri) continue;
    event.urls.emplace_back(uri);
    wipe(uri, std::strlen(uri));
    g_free(uri);
  }
  if (state->handler) state->handler(*state->app, event);
  // Opened links may carry one-time codes: none of our copies outlives the handler.
  for (auto& url : event.urls) wipe(url);
}

// How long work in flight may take to end once the loop has ended.
constexpr auto kWindDown = std::chrono::seconds(10);

// Work in flight ends before the process does: new calls are refused, commands are ended (their own guards
// remove their folders) and writes run to their end. The loop is pumped meanwhile for the sources work may
// wait on; work sent to the main thread is dropped by now (end_main_work). Main thread.
void wind_down(App& app) {
  app.runtime().stop();
  sys::end_children();
  const auto deadline = std::chrono::steady_clock::now() + kWindDown;
  while (!app.runtime().settle(std::chrono::steady_clock::now() + std::chrono::milliseconds(10))) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
}

// Before a new run starts in this process: the windows go, and with them the engine's pages; every child
// left (the engine's processes among them) is ended and reaped, so the new run inherits none. Main thread.
void clear_for_restart(App& app) {
  for (const auto& w : app.windows()) {
    if (auto* gw = dynamic_cast<GtkWebWindow*>(w.get()); gw && gw->native())
      gtk_widget_destroy(GTK_WIDGET(gw->native()));
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  restart::end_all_children(std::chrono::seconds(2));
}

}  // namespace

Result<AppPtr, Error> build(Builder& builder, Context context) {
  gtk_init(nullptr, nullptr);
  auto platform = std::make_unique<GtkPlatform>();
  auto* raw = platform.get();
  auto app = TRY(builder.build(std::move(context), std::move(platform)));
  raw->init(app);
  return app;
}

void end_main_work(App& app) {
  if (auto* platform = dynamic_cast<GtkPlatform*>(&app.platform())) platform->end_main_work();
}

void run(const AppPtr& app, RunEventHandler on_run_event, int argc, char** argv) {
  auto* platform = dynamic_cast<GtkPlatform*>(&app->platform());
  // The loop's handlers use this state until the process ends, which it does from this frame.
  RunState state{app, std::move(on_run_event)};
  g_signal_connect(platform->application(), "activate", G_CALLBACK(on_activate), &state);
  g_signal_connect(platform->application(), "open", G_CALLBACK(on_open), &state);
  // SIGTERM quits as the menu does, so that work in flight ends first.
  g_unix_signal_add(
      SIGTERM,
      [](gpointer data) -> gboolean {
        static_cast<App*>(data)->exit(0);
        return G_SOURCE_CONTINUE;
      },
      app.get());
  int status = g_application_run(G_APPLICATION(platform->application()), argc, argv);
  if (status == 0) status = platform->exit_code();
  end_main_work(*app);
  wind_down(*app);
  if (state.handler) state.handler(*app, RunEvent{RunEvent::Kind::Exit, {}});
  if (app->restart_requested()) {
    clear_for_restart(*app);
    auto error = framework::restart::relaunch(argv);
    std::fprintf(stderr, "%s\n", error.message.c_str());
  }
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace framework::gtk
