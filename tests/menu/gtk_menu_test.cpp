// The GTK menu bar built from the app's menu: labels, own items and their accelerators, standard items,
// and the "Zoom In" adjustment on the live bar. Needs an X display (scripts/test runs Xvfb).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "context.h"
#include "framework/gtk/menu.h"
#include "framework/gtk/testing.h"
#include "framework/testing/app.h"
#include "harness.h"
#include "menu.h"
#include "shell_app.h"
#include "startup.h"

namespace framework::gtk {
namespace {

// The app menu as build_app_menu makes it for the real app.
framework::Menu app_menu() {
  auto app = wexo_test::shell_app();
  EXPECT_TRUE(app) << app.error().message;
  // If the shell app can't be made, the failed EXPECT records why, and an empty Menu is still
  // returned so the caller has something to build a bar from.
  return app ? wexo_desktop::menu::build_app_menu(*(*app)->app()) : framework::Menu{};
}

std::string label_of(GtkWidget* item) {
  // GTK gives back NULL for an item without a label, so it becomes an empty string instead of
  // building a std::string from a null pointer.
  const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  return text ? text : "";
}

// "label" for items, "-" for separators, in order.
std::vector<std::string> labels(GtkWidget* shell) {
  std::vector<std::string> out;
  // g_autoptr frees only the list cells when the scope ends; the widgets in it are borrowed from
  // the container and stay alive.
  g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l != nullptr; l = l->next) {
    auto* w = static_cast<GtkWidget*>(l->data);
    // Separators become "-" so that expectations pin down where they sit between the labels, not
    // only which labels appear.
    out.push_back(GTK_IS_SEPARATOR_MENU_ITEM(w) ? "-" : label_of(w));
  }
  return out;
}

GtkWidget* child_at(GtkWidget* shell, std::size_t index) {
  g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(shell));
  // g_list_nth_data returns NULL past the end of the list. The widget pointer outlives the freed
  // list because only the list cells are released.
  return static_cast<GtkWidget*>(g_list_nth_data(children, static_cast<guint>(index)));
}

GtkWidget* submenu_of(GtkWidget* bar, std::size_t index) {
  // Index counts the bar's top-level items in order: 0 is "Wexo" and 4 is "Window" in the layout
  // checked below.
  return gtk_menu_item_get_submenu(GTK_MENU_ITEM(child_at(bar, index)));
}

GtkWidget* item_labelled(GtkWidget* shell, const std::string& label, int nth = 0) {
  g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l != nullptr; l = l->next) {
    auto* w = static_cast<GtkWidget*>(l->data);
    // The post-decrement picks among items with the same label. With nth 1, the first "Zoom In"
    // compares 1 == 0, fails, and leaves nth at 0. The second "Zoom In" then matches. Separators
    // are never counted, and nullptr comes back when fewer than nth+1 items match.
    if (!GTK_IS_SEPARATOR_MENU_ITEM(w) && label_of(w) == label && nth-- == 0) return w;
  }
  return nullptr;
}

class GtkMenuBar : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a display nothing is created, so window_ stays null and TearDown returns early.
    if (!e2e::display()) GTEST_SKIP() << "no display: run under scripts/test (Xvfb)";
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // The fixture takes its own reference, so window_ stays valid until the g_object_unref in
    // TearDown, even after gtk_widget_destroy.
    g_object_ref_sink(window_);
    web_view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    // The two callbacks are the only way the bar reports choices here. An item's id is appended to
    // chosen_, and a quit request bumps quits_, which is what every test below checks.
    menu_ = GtkMenu::build(
        app_menu(), window_, web_view_, "Wexo", "0.2.7",
        [this](const std::string& id) { chosen_.push_back(id); }, [this] { ++quits_; });
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), menu_->bar(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(web_view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    gtk_window_set_default_size(window_, 400, 300);
    gtk_widget_show_all(GTK_WIDGET(window_));
    // Pumps the main loop for up to ten seconds until the bar is mapped; the ASSERT after it fails
    // the test if that never happens.
    pump_until([this] { return gtk_widget_get_mapped(menu_->bar()); }, std::chrono::seconds(10));
    ASSERT_TRUE(gtk_widget_get_mapped(menu_->bar()));
  }

  void TearDown() override {
    if (!window_) return;
    // The menu is released first, while the window and its widgets still exist. Then the window is
    // destroyed and the fixture's reference dropped, and pending main-loop work is drained so none
    // of it runs during the next test.
    menu_.reset();
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
    pump_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(2));
  }

  bool press(guint key, GdkModifierType modifiers) {
    // Runs the accelerator groups attached to the window for this key and modifier set, and
    // returns whether any of them handled it. This lets tests press shortcuts without sending real
    // key events.
    return gtk_accel_groups_activate(G_OBJECT(window_), key, modifiers);
  }

  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  std::unique_ptr<GtkMenu> menu_;
  std::vector<std::string> chosen_;
  int quits_ = 0;
};

TEST_F(GtkMenuBar, SubmenusAndLabelsInOrder) {
  GtkWidget* bar = menu_->bar();
  // "Zoom In" appears twice in View: the second one is the alias item that the later test hides.
  EXPECT_EQ(labels(bar), (std::vector<std::string>{"Wexo", "File", "Edit", "View", "Window"}));
  EXPECT_EQ(labels(submenu_of(bar, 0)), (std::vector<std::string>{"About Wexo", "Check for Updates\u2026",
                                                                  "-", "Settings\u2026", "-", "Quit"}));
  EXPECT_EQ(labels(submenu_of(bar, 1)), (std::vector<std::string>{"New Chat", "-", "Close Window"}));
  EXPECT_EQ(labels(submenu_of(bar, 2)), (std::vector<std::string>{"Undo", "Redo", "-", "Cut", "Copy", "Paste",
                                                                  "Select All", "-", "Search\u2026"}));
  EXPECT_EQ(labels(submenu_of(bar, 3)),
            (std::vector<std::string>{"Toggle Sidebar", "-", "Actual Size", "Zoom In", "Zoom In", "Zoom Out",
                                      "-", "Full Screen"}));
  EXPECT_EQ(labels(submenu_of(bar, 4)),
            (std::vector<std::string>{"Minimize", "Maximize", "-", "Close Window"}));
}

TEST_F(GtkMenuBar, OwnItemsCallBackWithTheirIds) {
  struct Case {
    std::size_t submenu;
    const char* label;
    int nth;
    const char* id;
  } cases[] = {{0, "Check for Updates\u2026", 0, "check_for_updates"},
               {0, "Settings\u2026", 0, "open_settings"},
               {1, "New Chat", 0, "new_chat"},
               {2, "Search\u2026", 0, "search"},
               {3, "Toggle Sidebar", 0, "toggle_sidebar"},
               {3, "Actual Size", 0, "actual_size"},
               {3, "Zoom In", 0, "zoom_in"},
               {3, "Zoom In", 1, "zoom_in_alias"},
               {3, "Zoom Out", 0, "zoom_out"}};
  for (const auto& c : cases) {
    // Cleared on every case so each activation must produce exactly one id. For example, the case
    // {3, "Zoom In", 1} activates the second "Zoom In" of View and expects "zoom_in_alias".
    chosen_.clear();
    GtkWidget* item = item_labelled(submenu_of(menu_->bar(), c.submenu), c.label, c.nth);
    ASSERT_NE(item, nullptr) << c.id;
    EXPECT_TRUE(gtk_widget_is_sensitive(item)) << c.id;
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    EXPECT_EQ(chosen_, std::vector<std::string>{c.id});
  }
}

TEST_F(GtkMenuBar, StandardItemsSendNothing) {
  struct Case {
    std::size_t submenu;
    const char* label;
  } cases[] = {{2, "Undo"},       {2, "Redo"},        {2, "Cut"},      {2, "Copy"},     {2, "Paste"},
               {2, "Select All"}, {3, "Full Screen"}, {4, "Maximize"}, {4, "Minimize"}, {0, "Quit"}};
  for (const auto& c : cases) {
    GtkWidget* item = item_labelled(submenu_of(menu_->bar(), c.submenu), c.label);
    ASSERT_NE(item, nullptr) << c.label;
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
  }
  // Pending main-loop work is drained before checking, so anything an activation defers is still
  // counted. Only Quit may have an effect: one call of the quit callback and no id at all.
  pump_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(2));
  EXPECT_TRUE(chosen_.empty());
  EXPECT_EQ(quits_, 1);
}

TEST_F(GtkMenuBar, AcceleratorsUseCtrl) {
  struct Case {
    guint key;
    GdkModifierType modifiers;
    const char* id;
  } cases[] = {
      {GDK_KEY_comma, GDK_CONTROL_MASK, "open_settings"},
      {GDK_KEY_o, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), "new_chat"},
      {GDK_KEY_k, GDK_CONTROL_MASK, "search"},
      {GDK_KEY_b, GDK_CONTROL_MASK, "toggle_sidebar"},
      {GDK_KEY_0, GDK_CONTROL_MASK, "actual_size"},
      {GDK_KEY_plus, GDK_CONTROL_MASK, "zoom_in"},
      {GDK_KEY_KP_Add, GDK_CONTROL_MASK, "zoom_in"},
      {GDK_KEY_equal, GDK_CONTROL_MASK, "zoom_in_alias"},
      {GDK_KEY_minus, GDK_CONTROL_MASK, "zoom_out"},
  };
  for (const auto& c : cases) {
    chosen_.clear();
    // Ctrl+Shift+O reaches new_chat; Ctrl with plus and with the keypad Add both reach zoom_in,
    // while Ctrl with equal reaches the alias.
    EXPECT_TRUE(press(c.key, c.modifiers)) << c.id;
    EXPECT_EQ(chosen_, std::vector<std::string>{c.id});
  }
  chosen_.clear();
  // The same letter with Alt instead of Ctrl is not handled: press returns false and no id is
  // recorded.
  EXPECT_FALSE(press(GDK_KEY_k, GDK_MOD1_MASK));  // Alt is not Ctrl
  EXPECT_TRUE(chosen_.empty());
  // Ctrl+Q goes to the quit callback once and records no id.
  EXPECT_TRUE(press(GDK_KEY_q, GDK_CONTROL_MASK));
  EXPECT_EQ(quits_, 1);
  EXPECT_TRUE(chosen_.empty());
}

TEST_F(GtkMenuBar, ZoomInAliasHiddenWhileItsShortcutStillWorks) {
  auto view = menu_->submenu_items("View");
  std::vector<std::string> seen;
  // Each View item is flattened to "id|label|key". The separators and the standard Full Screen
  // item are absent, so submenu_items lists only the app's own items.
  for (const auto& item : view) seen.push_back(item.id + "|" + item.label + "|" + item.key);
  EXPECT_EQ(seen, (std::vector<std::string>{"toggle_sidebar|Toggle Sidebar|B", "actual_size|Actual Size|0",
                                            "zoom_in|Zoom In|+",
                                            "zoom_in_alias|Zoom In|=", "zoom_out|Zoom Out|-"}));
  // An unknown submenu label yields an empty list rather than an error.
  EXPECT_TRUE(menu_->submenu_items("Nowhere").empty());

  wexo_desktop::menu::adjust_zoom_in_items(*menu_);

  GtkWidget* view_menu = submenu_of(menu_->bar(), 3);
  GtkWidget* shown = item_labelled(view_menu, "Zoom In", 0);
  GtkWidget* alias = item_labelled(view_menu, "Zoom In", 1);
  EXPECT_TRUE(gtk_widget_get_visible(shown));
  EXPECT_FALSE(gtk_widget_get_visible(alias));
  // Showing the whole window again must not bring the hidden alias back.
  gtk_widget_show_all(GTK_WIDGET(window_));  // a later show_all keeps it hidden
  EXPECT_FALSE(gtk_widget_get_visible(alias));

  // What the item's label shows: the first accelerator of its activate closure.
  g_autoptr(GList) closures = gtk_widget_list_accel_closures(shown);
  ASSERT_NE(closures, nullptr);
  auto* closure = static_cast<GClosure*>(closures->data);
  // Searches the item's accelerator group for the first entry bound to the item's own closure,
  // compared by pointer in the lambda. The key found is what GTK shows beside the label, and it
  // must be Ctrl with plus rather than equal.
  GtkAccelKey* shown_key = gtk_accel_group_find(
      gtk_accel_group_from_accel_closure(closure),
      [](GtkAccelKey*, GClosure* c, gpointer data) -> gboolean { return c == data; }, closure);
  ASSERT_NE(shown_key, nullptr);
  EXPECT_EQ(shown_key->accel_key, static_cast<guint>(GDK_KEY_plus));
  EXPECT_EQ(shown_key->accel_mods, GDK_CONTROL_MASK);

  struct Case {
    guint key;
    const char* id;
  } cases[] = {{GDK_KEY_plus, "zoom_in"},
               {GDK_KEY_KP_Add, "zoom_in"},
               {GDK_KEY_equal, "zoom_in_alias"},
               {GDK_KEY_minus, "zoom_out"}};
  for (const auto& c : cases) {
    chosen_.clear();
    // Hiding the alias leaves every shortcut working, including Ctrl with equal for the hidden
    // item.
    EXPECT_TRUE(press(c.key, GDK_CONTROL_MASK)) << c.id;
    EXPECT_EQ(chosen_, std::vector<std::string>{c.id});
  }
  // Only the alias carries "=" after the adjustment.
  EXPECT_EQ(menu_->items_with_key("="), std::vector<std::string>{"zoom_in_alias"});
}

TEST(ParseAccelerator, Table) {
  struct Case {
    const char* text;
    bool ok;
    guint key;
    GdkModifierType modifiers;
    const char* shown;
  } cases[] = {
      {"CmdOrCtrl+Shift+O", true, GDK_KEY_o, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), "O"},
      {"CmdOrCtrl+,", true, GDK_KEY_comma, GDK_CONTROL_MASK, ","},
      {"CmdOrCtrl+=", true, GDK_KEY_equal, GDK_CONTROL_MASK, "="},
      {"CmdOrCtrl+-", true, GDK_KEY_minus, GDK_CONTROL_MASK, "-"},
      {"CmdOrCtrl+Plus", true, GDK_KEY_plus, GDK_CONTROL_MASK, "+"},
      {"CmdOrCtrl++", true, GDK_KEY_plus, GDK_CONTROL_MASK, "+"},
      {"CmdOrCtrl+NumpadAdd", true, GDK_KEY_plus, GDK_CONTROL_MASK, "+"},
      {"F11", true, GDK_KEY_F11, GdkModifierType(0), "F11"},
      {"Hyper+K", false, 0, GdkModifierType(0), ""},
      {"CmdOrCtrl+NoSuchKey", false, 0, GdkModifierType(0), ""},
      {"", false, 0, GdkModifierType(0), ""},
  };
  for (const auto& c : cases) {
    // Each case traces one spelling. "CmdOrCtrl" becomes the Control mask, a letter such as O
    // becomes the lowercase keyval with the uppercase "O" shown, and an unknown modifier, an
    // unknown key name or empty text give no value.
    auto keys = parse_accelerator(c.text);
    ASSERT_EQ(keys.has_value(), c.ok) << c.text;
    // Failed parses only check has_value; their key fields are not compared.
    if (!keys) continue;
    EXPECT_EQ(keys->combos.front().key, c.key) << c.text;
    EXPECT_EQ(keys->combos.front().modifiers, c.modifiers) << c.text;
    EXPECT_EQ(keys->shown_key, c.shown) << c.text;
  }
  for (const char* plus : {"CmdOrCtrl+NumpadAdd", "CmdOrCtrl+Plus", "CmdOrCtrl++"}) {
    auto keys = parse_accelerator(plus);
    // Every spelling of plus yields two combos, the second being the keypad Add. That is why Ctrl
    // with KP_Add activated zoom_in above.
    ASSERT_EQ(keys->combos.size(), 2u) << plus;
    EXPECT_EQ(keys->combos[1].key, static_cast<guint>(GDK_KEY_KP_Add)) << plus;
  }
}

}  // namespace
}  // namespace framework::gtk
