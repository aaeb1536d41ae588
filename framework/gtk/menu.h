// The menu bar of a GTK window, built from the framework's menu model.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/gtk/gobject_ptr.h"
#include "framework/menu.h"

namespace framework::gtk {

// One key combination of an accelerator, and what the menu shows for its key.
struct AcceleratorKeys {
  struct Combo {
    guint key;
    GdkModifierType modifiers;
  };
  std::vector<Combo> combos;  // the first is the one the menu shows; the others also trigger the item
  std::string shown_key;      // as in MenuItemState::key
};

// Reads "CmdOrCtrl+Shift+K", "CmdOrCtrl+=", "CmdOrCtrl+Plus", "CmdOrCtrl+NumpadAdd", "F11". CmdOrCtrl is
// Ctrl here. Plus and NumpadAdd are both shown as "+" and trigger on either plus key, like the Mac's "+"
// key equivalent. nullopt for an unknown key.
std::optional<AcceleratorKeys> parse_accelerator(std::string_view text);

// The menu bar. Own items call `on_item` with their id; standard items act on the window and its web
// view themselves (Quit calls `quit`). Main thread only, like everything here.
class GtkMenu final : public framework::MenuHandle {
 public:
  static std::unique_ptr<GtkMenu> build(const framework::Menu& menu, GtkWindow* window,
                                        WebKitWebView* web_view, std::string app_name, std::string version,
                                        std::function<void(const std::string& id)> on_item,
                                        std::function<void()> quit);
  ~GtkMenu() override;
  GtkMenu(const GtkMenu&) = delete;
  GtkMenu& operator=(const GtkMenu&) = delete;

  // The GtkMenuBar, to be packed above the web view. The menu keeps its own reference.
  GtkWidget* bar() { return bar_.get(); }

  std::vector<framework::MenuItemState> submenu_items(const std::string& label) const override;
  std::vector<std::string> items_with_key(const std::string& key) const override;
  void set_accelerator(const std::string& id, const std::string& accelerator) override;
  void hide_keep_accelerator(const std::string& id) override;

 private:
  struct Item;
  GtkMenu() = default;
  void add_entries(GtkWidget* shell, const std::vector<framework::MenuEntry>& entries, int top_level,
                   bool direct);
  void add_own(GtkWidget* shell, const framework::MenuItem& item, int top_level);
  void add_standard(GtkWidget* shell, framework::StandardItem item);
  void install(Item& item, const AcceleratorKeys& keys);
  void uninstall(Item& item);
  Item* find(const std::string& id);
  void act(framework::StandardItem item);
  static void on_activate(GtkMenuItem* widget, gpointer data);
  static gboolean on_group_accel(GtkAccelGroup* group, GObject* target, guint key, GdkModifierType modifiers,
                                 gpointer data);

  GObjectPtr<GtkWidget> bar_;
  GObjectPtr<GtkAccelGroup> accel_group_;
  GtkWindow* window_ = nullptr;        // weak
  WebKitWebView* web_view_ = nullptr;  // weak
  std::string app_name_;
  std::string version_;
  std::function<void(const std::string&)> on_item_;
  std::function<void()> quit_;
  std::vector<std::string> top_labels_;
  std::vector<std::unique_ptr<Item>> items_;
  SignalHandlers signals_;  // the items' "activate", each carrying its item
};

}  // namespace framework::gtk
