// A bare WebKitGTK program, timed like the shell (window_figures.h), to show what of the shell's start and
// calls is WebKit's own. It checks no caller and has no framework: one window, one web view, two custom
// schemes ("peer" serves pages, "ipc" answers calls at once on the main thread).
//
// Usage: bare_webkit [startup-only] [--page bundle|inline] [--transport scheme|message]
//   --page bundle     the stand-in client's three files from assets/client, as the shell serves them
//   --page inline     one inline page that asks for the version, as a bare web-view library's sample does
//   --transport scheme     the shell's page bridge (framework/gtk/ipc.js): POST to ipc://localhost/<command>
//   --transport message    a script message handler, answered by evaluating JavaScript (it cannot tell which
//                          frame called)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "window_figures.h"

namespace {

// Gives an empty string when the file cannot be opened, since the stream then yields no
// characters.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string kSource = WEXO_SOURCE_DIR;
constexpr const char* kOrigin = "peer://localhost";

// Relies on window.__ipc, which the user script injects at document start under either transport.
constexpr const char* kInlinePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Peer</title></head>
<body><p id="version">Connecting…</p>
<script>
window.__ipc.invoke("plugin:app|version").then((v) => { document.getElementById("version").textContent = "Peer " + v; });
</script></body></html>)";

// The message bridge: the page posts "<id>\n<command>\n<args>" and the program settles the promise by id.
constexpr const char* kMessageBridge = R"((() => {
  const pending = new Map();
  let next = 1;
  window.__ipc = {
    invoke(cmd, args = {}) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        window.webkit.messageHandlers.ipc.postMessage(`${id}\n${cmd}\n${JSON.stringify(args)}`);
      });
    },
    settle(id, ok, value) {
      const p = pending.get(id);
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
  };
})();)";

// The answer to a command: its JSON text, or for test_raw_reply the size asked for.
struct Answer {
  // Empty when raw_size is set.
  std::string json;
  // Set only for test_raw_reply; then the reply is that many bytes instead of JSON.
  std::optional<std::size_t> raw_size;
};

Answer answer(const std::string& command, const std::string& args) {
  // Quotes the build's version so the reply is a JSON string.
  if (command == "plugin:app|version") return {"\"" WEXO_VERSION "\"", std::nullopt};
  if (command == "test_raw_reply") {
    const auto at = args.find("\"request\":");
    // The key "request": is 10 characters long, so stoul reads the number after it: for args
    // {"request":1048576} it reads 1048576 and stops at the closing brace. With no such key the
    // size is 0.
    const std::size_t size = at == std::string::npos ? 0 : std::stoul(args.substr(at + 10));
    return {"", size};
  }
  // Any other command gets the same small object.
  return {"{\"scale\":1}", std::nullopt};
}

void respond(WebKitURISchemeRequest* request, int status, const char* type, GBytes* body, bool cors) {
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "content-type", type);
  if (cors) {
    soup_message_headers_append(headers, "access-control-allow-origin", kOrigin);
    soup_message_headers_append(headers, "access-control-allow-methods", "POST");
    soup_message_headers_append(headers, "access-control-allow-headers", "*");
    // no-store keeps WebKit from answering a repeated call from its cache, which would skip the
    // round trip being timed.
    soup_message_headers_append(headers, "cache-control", "no-store");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

void on_page(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  // The root maps to index.html, as the shell serves it.
  if (path.empty() || path == "/") path = "/index.html";
  std::string type = "text/html";
  if (path.ends_with(".css")) type = "text/css";
  if (path.ends_with(".js")) type = "text/javascript";
  std::string text = read_file(kSource + "/assets/client" + path);
  g_autoptr(GBytes) body = g_bytes_new(text.data(), text.size());
  // A missing file and an empty file both give 404, since read_file returns an empty string for
  // either.
  respond(request, text.empty() ? 404 : 200, type.c_str(), body, false);
}

// Counts the CORS preflights WebKit sent, printed at the end to show what the scheme transport
// costs per call.
int preflights = 0;

void on_ipc(WebKitURISchemeRequest* request, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A preflight carries no command; it is answered 204 with the CORS headers and nothing else.
  if (method && std::strcmp(method, "OPTIONS") == 0) {
    ++preflights;
    g_autoptr(GBytes) empty = g_bytes_new(nullptr, 0);
    return respond(request, 204, "text/plain", empty, true);
  }
  std::string args;
  if (g_autoptr(GInputStream) in = webkit_uri_scheme_request_get_http_body(request)) {
    char chunk[4096];
    // Reads until g_input_stream_read returns 0 at the end or -1 on error.
    for (gssize n; (n = g_input_stream_read(in, chunk, sizeof chunk, nullptr, nullptr)) > 0;)
      args.append(chunk, static_cast<std::size_t>(n));
  }
  // The path minus its leading slash, percent-decoded: /plugin%3Aapp%7Cversion gives
  // plugin:app|version. A NULL from a failed decode becomes an empty command.
  g_autofree char* command = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request) + 1, nullptr);
  Answer a = answer(command ? command : "", args);
  if (a.raw_size) {
    g_autoptr(GBytes) body = g_bytes_new_take(g_malloc(*a.raw_size), *a.raw_size);
    return respond(request, 200, "application/octet-stream", body, true);
  }
  g_autoptr(GBytes) body = g_bytes_new(a.json.data(), a.json.size());
  respond(request, 200, "application/json", body, true);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  g_autofree char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  const std::string message = text ? text : "";
  const auto first = message.find('\n');
  // The message is "<id>\n<command>\n<args>": "3\nplugin:app|version\n{}" gives id "3", the
  // command and args "{}".
  const auto second = message.find('\n', first + 1);
  const std::string id = message.substr(0, first);
  Answer a = answer(message.substr(first + 1, second - first - 1), message.substr(second + 1));
  if (a.raw_size)
    a.json = "\"" + std::string(*a.raw_size, 'Z') + "\"";  // a library of this kind answers text
  // The id is spliced in as a number, and the answer as a JavaScript literal, since JSON text is
  // valid JavaScript.
  const std::string script = "window.__ipc.settle(" + id + ", true, " + a.json + ");";
  // No completion callback: the page learns the result only through settle.
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

bool pump_until(const std::function<bool()>& done, double timeout_ms) {
  const long long start = window_figures::now_ns();
  // g_main_context_iteration blocks until some source fires, so this tick wakes the loop at least
  // every 10 ms to recheck done() and the timeout.
  guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool finished = true;
  while (!done()) {
    if (window_figures::ms_since(start) > timeout_ms) {
      finished = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return finished;
}

// Runs an async function body in the page and returns its result as JSON text, or nullopt.
std::optional<std::string> call_js(WebKitWebView* view, const std::string& body) {
  // Lives on this stack frame; the callback writes into it while pump_until below spins the loop.
  struct Wait {
    bool finished = false;
    std::optional<std::string> json;
  } wait;
  // Stringifying in the page makes every result a string, so the callback reads one string type
  // and the caller compares JSON text.
  const std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* state = static_cast<Wait*>(data);
        g_autoptr(JSCValue) value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        // A thrown error or a non-string result leaves json empty, which the caller sees as
        // nullopt.
        if (value && jsc_value_is_string(value)) {
          g_autofree char* text = jsc_value_to_string(value);
          state->json = text;
        }
        state->finished = true;
      },
      &wait);
  // 3.6e6 ms is an hour, so the wait is in effect until the page answers.
  pump_until([&] { return wait.finished; }, 3.6e6);
  return wait.json;
}

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  // Looks only at name-value pairs, so a name given as the last argument is ignored; the first
  // match wins.
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const long long exec_ns = window_figures::exec_stamp(argv);
  // Recognised only as the first argument.
  const bool startup_only = argc > 1 && std::string(argv[1]) == "startup-only";
  const bool inline_page = option(argc, argv, "--page", "bundle") == "inline";
  const bool message = option(argc, argv, "--transport", "scheme") == "message";
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_web_context_register_uri_scheme(context, "peer", on_page, nullptr, nullptr);
  // Marked secure so the pages it serves count as a secure context.
  webkit_security_manager_register_uri_scheme_as_secure(security, "peer");
  webkit_web_context_register_uri_scheme(context, "ipc", on_ipc, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  // The ipc scheme must allow CORS for the page's cross-origin POSTs to reach on_ipc at all.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The scheme transport uses the shell's own page bridge from the source tree, so the two are
  // compared on the same script.
  const std::string bridge = message ? kMessageBridge : read_file(kSource + "/framework/gtk/ipc.js");
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  if (message) {
    // Connected with the handler's name as signal detail, so only messages posted to the ipc
    // handler reach on_message.
    g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_message), view);
    webkit_user_content_manager_register_script_message_handler(content, "ipc");
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (inline_page) {
    webkit_web_view_load_html(view, kInlinePage, "peer://localhost/");
  } else {
    webkit_web_view_load_uri(view, "peer://localhost/index.html");
  }
  gtk_widget_show_all(window);

  // Each check is a JavaScript call that pumps the loop itself; startup counts as done once the
  // page shows the version, within 30 s.
  const bool loaded =
      pump_until([&] { return call_js(view, window_figures::kShowsVersion) == "true"; }, 30000);
  const double exec_ms = window_figures::ms_since(exec_ns);
  if (!loaded) return 1;
  // A condition that is never true: this just runs the loop for 2 s, so memory is read after the
  // page has settled.
  pump_until([] { return false; }, 2000);
  const std::string memory = window_figures::memory_json();
  if (startup_only) {
    std::printf("{\"exec_ms\":%.1f,%s}\n", exec_ms, memory.c_str());
    return 0;
  }
  auto round_trips = call_js(view, window_figures::kRoundTrips);
  auto raw = call_js(view, window_figures::kRawReply);
  // A call_js that fails prints null in place of its figure, keeping the output valid JSON.
  std::printf("{\"exec_ms\":%.1f,%s,\"round_trip_ms\":%s,\"raw_mib_per_s\":%s,\"preflights\":%d}\n", exec_ms,
              memory.c_str(), round_trips ? round_trips->c_str() : "null", raw ? raw->c_str() : "null",
              preflights);
  return 0;
}
