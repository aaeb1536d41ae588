// The app as wexo-desktop starts it (the real start-up, single instance and opened links), showing the window
// test page, with a test object on the session bus so that another process can drive it:
//
//   object /io/wexo/test on the app's bus name io.wexo.mac, interface io.wexo.test.Page:
//     Eval(s body) -> (s json)   runs an async JavaScript function body in window "main"
//     PutAway()                  minimises and hides window "main"
//     Window() -> (b visible)    whether window "main" is shown
//
//   connect_app [addresses…]     as wexo-desktop: hands the addresses to a running instance, or starts
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>

#include "context.h"
#include "framework/gtk/run.h"
#include "framework/gtk/window.h"
#include "startup.h"

namespace e2e {
std::shared_ptr<const framework::Assets> page_bundle();
}

namespace {

constexpr const char* INTROSPECTION = R"(
<node>
  <interface name="io.wexo.test.Page">
    <method name="Eval"><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
    <method name="PutAway"/>
    <method name="Window"><arg type="b" direction="out"/></method>
  </interface>
</node>)";

std::weak_ptr<framework::App> APP;

framework::gtk::GtkWebWindow* main_window() {
  auto app = APP.lock();
  if (!app) return nullptr;
  auto window = app->window("main");
  return dynamic_cast<framework::gtk::GtkWebWindow*>(window.get());
}

void eval(GDBusMethodInvocation* invocation, const char* body) {
  auto* window = main_window();
  if (!window) {
    g_dbus_method_invocation_return_dbus_error(invocation, "io.wexo.test.Failed", "no window main");
    return;
  }
  const std::string wrapped = std::string("return JSON.stringify(await (async () => {") + body + "})());";
  webkit_web_view_call_async_javascript_function(
      window->web_view(), wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<GDBusMethodInvocation*>(data);
        g_autoptr(GError) error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          g_dbus_method_invocation_return_dbus_error(call, "io.wexo.test.Failed",
                                                     error ? error->message : "the script failed");
          return;
        }
        g_autofree char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : g_strdup("null");
        g_object_unref(value);
        g_dbus_method_invocation_return_value(call, g_variant_new("(s)", text));
      },
      invocation);
}

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Eval") == 0) {
    const char* body = nullptr;
    g_variant_get(parameters, "(&s)", &body);
    return eval(invocation, body);
  }
  auto* window = main_window();
  if (!window) {
    g_dbus_method_invocation_return_dbus_error(invocation, "io.wexo.test.Failed", "no window main");
    return;
  }
  if (g_strcmp0(method, "PutAway") == 0) {
    (void)window->minimize();
    gtk_widget_hide(GTK_WIDGET(window->native()));
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    const bool visible = gtk_widget_get_visible(GTK_WIDGET(window->native())) != FALSE;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", visible));
  }
}

// Registers the test object on the connection the app owns its name on. Main thread.
void register_test_object() {
  GApplication* application = g_application_get_default();
  GDBusConnection* bus = application ? g_application_get_dbus_connection(application) : nullptr;
  if (!bus) return;
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
  static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, "/io/wexo/test", node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  auto context = wexo_desktop::context_on_own_thread();
  context.assets = e2e::page_bundle();
  framework::Builder builder;
  wexo_desktop::configure(builder, context);
  builder.setup([](framework::App& app) -> framework::Result<void> {
    TRY(wexo_desktop::setup(app));
    register_test_object();
    return {};
  });
  auto app = framework::gtk::build(builder, std::move(context));
  if (!app) wexo_desktop::stop("failed to build the app: " + app.error().message);
  APP = *app;
  framework::gtk::run(*app, wexo_desktop::on_run_event, argc, argv);
}
