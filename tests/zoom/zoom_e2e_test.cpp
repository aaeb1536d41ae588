// The real window under Xvfb: key presses on the menu's accelerators zoom the page, write the "zoom" file
// and tell the page; the visible menu shows one "Zoom In".
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/zoom.h"
#include "framework/gtk/testing.h"
#include "framework/gtk/window.h"
#include "harness.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The app writes its configuration folder: the process gets one of its own.
const auto* const config_home = ::testing::AddGlobalTestEnvironment(new wexo_test::ConfigHome);

using wexo_test::read_text;

class ZoomKeys : public e2e::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    native_ = std::dynamic_pointer_cast<framework::gtk::GtkWebWindow>(main);
    ASSERT_TRUE(native_);
    folder_ = *wexo_desktop::core::zoom::config_folder(app->context().identifier);
    gtk_window_present(native_->native());
    framework::gtk::pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(native_->native())); },
                               std::chrono::seconds(10));
  }

  // Sends a key press and release with this key value and modifiers to the window, as the keyboard would.
  void press(guint keyval, GdkModifierType modifiers) {
    GdkDisplay* display = gdk_display_get_default();
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n));
    guint16 code = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(native_->native()))));
      event->key.send_event = TRUE;
      event->key.time = GDK_CURRENT_TIME;
      event->key.state = modifiers;
      event->key.keyval = keyval;
      event->key.hardware_keycode = code;
      gdk_event_set_device(event, keyboard);
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
    framework::gtk::pump_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(2));
  }

  double page_zoom() { return webkit_web_view_get_zoom_level(native_->web_view()); }

  std::shared_ptr<framework::gtk::GtkWebWindow> native_;
  fs::path folder_;
};

TEST_F(ZoomKeys, AcceleratorsZoomThePageAndSaveTheFactor) {
  js("window.zooms = []; window.stopZoom = await window.__ipc.listen('window:zoom',"
     " (e) => window.zooms.push(e.payload.scale)); return true;");
  const double width = js("return window.innerWidth;").get<double>();
  const auto ctrl = GDK_CONTROL_MASK;
  const auto ctrl_shift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  struct Case {
    guint key;
    GdkModifierType modifiers;
    double factor;
  } cases[] = {
      {GDK_KEY_plus, ctrl_shift, 1.1},  // Ctrl and the plus key (shifted equals)
      {GDK_KEY_equal, ctrl, 1.25},      // the hidden alias
      {GDK_KEY_KP_Add, ctrl, 1.5},      // the keypad plus
      {GDK_KEY_minus, ctrl, 1.25},     {GDK_KEY_0, ctrl, 1.0},
  };
  std::vector<double> expected;
  for (const auto& c : cases) {
    press(c.key, c.modifiers);
    EXPECT_DOUBLE_EQ(page_zoom(), c.factor) << gdk_keyval_name(c.key);
    EXPECT_EQ(read_text(folder_ / "zoom"), wexo_desktop::core::zoom::format_factor(c.factor));
    EXPECT_EQ(js("return await window.__ipc.invoke('window_zoom');"), json({{"scale", c.factor}}));
    expected.push_back(c.factor);
  }
  EXPECT_EQ(js("return window.zooms;"), json(expected));
  // The page lays out at the zoom: at 1.0 again, the viewport is as wide as at the start.
  EXPECT_EQ(js("return window.innerWidth;").get<double>(), width);
  press(GDK_KEY_plus, ctrl_shift);
  EXPECT_LT(js("return window.innerWidth;").get<double>(), width);
  press(GDK_KEY_0, ctrl);
  js("window.stopZoom(); return true;");
}

}  // namespace
