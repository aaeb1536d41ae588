/*
 * Builds a GTK menu bar from a framework Menu and dispatches its activations. Each own or standard
 * entry becomes a heap Item that holds its widget and keys, and its address is the data for
 * signals and closures. Accelerators are parsed by parse_accelerator and live in one GtkAccelGroup
 * attached to the window. A press or a click reaches on_activate, which either runs act for a
 * standard item or passes the item's id to on_item_. set_accelerator and hide_keep_accelerator
 * change keys after build by running uninstall and then install, which must agree on the item's
 * hidden flag. The window and web view are held as weak pointers and become null when those
 * objects are finalized.
 */
#include "framework/gtk/menu.h"

#include <cctype>
#include <utility>

namespace {

// GTK's GtkMenu, which the class below hides inside its own scope.
::GtkMenu* as_menu(GtkWidget* widget) {
  return GTK_MENU(widget);
}

}  // namespace

namespace framework::gtk {

namespace {

// Splits at each '+' after the first character of the remaining text. For example, "Ctrl+Shift+Z"
// gives Ctrl, Shift, Z and "Ctrl++" gives Ctrl, +. Empty text gives no tokens.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> tokens;
  while (!text.empty()) {
    auto plus = text.find('+', 1);  // a leading '+' is the key itself ("Ctrl++")
    tokens.push_back(text.substr(0, plus));
    if (plus == std::string_view::npos) break;
    text.remove_prefix(plus + 1);
  }
  return tokens;
}

// Names are matched case-sensitively, and several names can give one mask: "CmdOrCtrl" and "Ctrl"
// both mean Control.
std::optional<GdkModifierType> modifier(std::string_view name) {
  if (name == "CmdOrCtrl" || name == "CommandOrControl" || name == "Ctrl" || name == "Control") {
    return GDK_CONTROL_MASK;
  }
  if (name == "Shift") return GDK_SHIFT_MASK;
  if (name == "Alt" || name == "Option") return GDK_MOD1_MASK;
  if (name == "Super" || name == "Meta") return GDK_SUPER_MASK;
  return std::nullopt;
}

struct StandardLook {
  const char* label;
  const char* accelerator;  // nullptr: none
};

// Separator gives an empty label and no accelerator; add_standard handles Separator before calling
// this.
StandardLook standard_look(StandardItem item) {
  switch (item) {
    case StandardItem::About:
      return {"About", nullptr};
    case StandardItem::Quit:
      return {"Quit", "Ctrl+Q"};
    case StandardItem::CloseWindow:
      return {"Close Window", "Ctrl+W"};
    case StandardItem::Undo:
      return {"Undo", "Ctrl+Z"};
    case StandardItem::Redo:
      return {"Redo", "Ctrl+Shift+Z"};
    case StandardItem::Cut:
      return {"Cut", "Ctrl+X"};
    case StandardItem::Copy:
      return {"Copy", "Ctrl+C"};
    case StandardItem::Paste:
      return {"Paste", "Ctrl+V"};
    case StandardItem::SelectAll:
      return {"Select All", "Ctrl+A"};
    case StandardItem::Fullscreen:
      return {"Full Screen", "F11"};
    case StandardItem::Minimize:
      return {"Minimize", "Ctrl+M"};
    case StandardItem::Maximize:
      return {"Maximize", nullptr};
    case StandardItem::Separator:
      break;
  }
  return {"", nullptr};
}

}  // namespace

std::optional<AcceleratorKeys> parse_accelerator(std::string_view text) {
  auto tokens = split_plus(text);
  if (tokens.empty()) return std::nullopt;
  GdkModifierType modifiers = GdkModifierType(0);
  // Every token but the last must name a modifier, or the whole text is rejected.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    auto m = modifier(tokens[i]);
    if (!m) return std::nullopt;
    modifiers = GdkModifierType(modifiers | *m);
  }
  std::string_view key = tokens.back();
  AcceleratorKeys keys;
  // A single visible character other than '+' or space. For "Ctrl+Shift+Z" this binds the keyval
  // of lowercase 'z' with Control and Shift, and shows "Z".
  if (key.size() == 1 && key[0] != '+' && std::isprint(static_cast<unsigned char>(key[0])) && key[0] != ' ') {
    auto c = static_cast<unsigned char>(key[0]);
    keys.combos.push_back({gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(c))), modifiers});
    keys.shown_key = std::string(1, static_cast<char>(std::toupper(c)));
  } else if (key == "Plus" || key == "+" || key == "NumpadAdd") {
    // Either plus key, as the "+" key equivalent on the Mac.
    keys.combos.push_back({GDK_KEY_plus, modifiers});
    keys.combos.push_back({GDK_KEY_KP_Add, modifiers});
    keys.shown_key = "+";
  } else {
    // Anything else must be a GDK key name, such as "F11", which is shown as written.
    guint value = gdk_keyval_from_name(std::string(key).c_str());
    if (value == GDK_KEY_VoidSymbol || value == 0) return std::nullopt;
    keys.combos.push_back({value, modifiers});
    keys.shown_key = std::string(key);
  }
  return keys;
}

// One own or standard entry. Its address is signal and closure data, so it must stay put while
// those are connected.
struct GtkMenu::Item {
  GtkMenu* owner = nullptr;
  std::string id;  // empty for standard items
  std::optional<StandardItem> standard;
  std::string label;
  // Keeps a reference of its own beside the one the menu shell takes, so the widget lives as long
  // as the Item.
  GObjectPtr<GtkWidget> widget;
  // Index into top_labels_ of the top-level submenu the item sits under, at any depth; standard
  // items keep -1.
  int top_level = -1;
  bool direct = false;  // a direct entry of its top-level submenu
  bool hidden = false;
  std::optional<AcceleratorKeys> keys;
  // Each closure holds one reference owned by the Item, which uninstall releases.
  std::vector<GClosure*> group_closures;  // accelerators not attached to the widget
};

std::unique_ptr<GtkMenu> GtkMenu::build(const Menu& menu, GtkWindow* window, WebKitWebView* web_view,
                                        std::string app_name, std::string version,
                                        std::function<void(const std::string&)> on_item,
                                        std::function<void()> quit) {
  std::unique_ptr<GtkMenu> self(new GtkMenu());
  self->window_ = window;
  self->web_view_ = web_view;
  // The weak pointers let GObject null window_ and web_view_ when those objects go away; act and
  // the destructor test for null.
  if (window != nullptr)
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&self->window_));
  if (web_view != nullptr) {
    g_object_add_weak_pointer(G_OBJECT(web_view), reinterpret_cast<gpointer*>(&self->web_view_));
  }
  self->app_name_ = std::move(app_name);
  self->version_ = std::move(version);
  self->on_item_ = std::move(on_item);
  self->quit_ = std::move(quit);
  // The one group for every item; attaching it to the window lets its keys reach the items.
  self->accel_group_ = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
  if (window != nullptr) gtk_window_add_accel_group(window, self->accel_group_.get());
  self->bar_ = GObjectPtr<GtkWidget>::ref_sink(gtk_menu_bar_new());
  for (std::size_t i = 0; i < menu.submenus.size(); ++i) {
    const auto& submenu = menu.submenus[i];
    // top_labels_[i] pairs with the top_level i stored on items, which is how submenu_items finds
    // a submenu by its label.
    self->top_labels_.push_back(submenu.label);
    GtkWidget* title = gtk_menu_item_new_with_label(submenu.label.c_str());
    GtkWidget* shell = gtk_menu_new();
    gtk_menu_set_accel_group(as_menu(shell), self->accel_group_.get());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), shell);
    gtk_menu_shell_append(GTK_MENU_SHELL(self->bar_.get()), title);
    self->add_entries(shell, submenu.entries, static_cast<int>(i), true);
  }
  gtk_widget_show_all(self->bar_.get());
  return self;
}

GtkMenu::~GtkMenu() {
  // The bar may outlive the menu (the window holds it): its items must not keep accelerators of a group
  // that is about to go.
  for (auto& item : items_) uninstall(*item);
  // The Items are handler data, so disconnecting keeps a bar that outlives the menu from calling
  // into them once they are freed.
  signals_.disconnect_all();
  if (window_ != nullptr) {
    gtk_window_remove_accel_group(window_, accel_group_.get());
    // A non-null pointer means the object is still alive, so its weak pointer must be removed
    // before this member goes away.
    g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  }
  if (web_view_ != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(web_view_), reinterpret_cast<gpointer*>(&web_view_));
}

void GtkMenu::add_entries(GtkWidget* shell, const std::vector<MenuEntry>& entries, int top_level,
                          bool direct) {
  for (const auto& entry : entries) {
    if (const auto* own = std::get_if<MenuItem>(&entry)) {
      add_own(shell, *own, top_level);
      // add_own always appends exactly one Item, so back() is the one it just made.
      items_.back()->direct = direct;
    } else if (const auto* standard = std::get_if<StandardItem>(&entry)) {
      add_standard(shell, *standard);
    } else if (const auto* nested = std::get_if<Submenu>(&entry)) {
      GtkWidget* title = gtk_menu_item_new_with_label(nested->label.c_str());
      GtkWidget* inner = gtk_menu_new();
      gtk_menu_set_accel_group(as_menu(inner), accel_group_.get());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), inner);
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), title);
      // Nested items keep the top-level index but are never marked direct.
      add_entries(inner, nested->entries, top_level, false);
    }
  }
}

void GtkMenu::add_own(GtkWidget* shell, const MenuItem& own, int top_level) {
  auto item = std::make_unique<Item>();
  item->owner = this;
  item->id = own.id;
  item->label = own.label;
  item->top_level = top_level;
  item->widget = GObjectPtr<GtkWidget>::ref(gtk_menu_item_new_with_label(own.label.c_str()));
  gtk_widget_set_sensitive(item->widget.get(), own.enabled ? TRUE : FALSE);
  signals_.connect(item->widget.get(), "activate", G_CALLBACK(&GtkMenu::on_activate), item.get());
  gtk_menu_shell_append(GTK_MENU_SHELL(shell), item->widget.get());
  // An empty or unparsable accelerator leaves the item with none.
  if (!own.accelerator.empty()) {
    if (auto keys = parse_accelerator(own.accelerator)) install(*item, *keys);
  }
  items_.push_back(std::move(item));
}

void GtkMenu::add_standard(GtkWidget* shell, StandardItem standard) {
  if (standard == StandardItem::Separator) {
    // Separators get no Item, so they can never be found or activated.
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), gtk_separator_menu_item_new());
    return;
  }
  auto look = standard_look(standard);
  std::string label = look.label;
  if (standard == StandardItem::About) label += " " + app_name_;
  auto item = std::make_unique<Item>();
  item->owner = this;
  // id stays empty; find and items_with_key skip standard items.
  item->standard = standard;
  item->label = label;
  item->widget = GObjectPtr<GtkWidget>::ref(gtk_menu_item_new_with_label(label.c_str()));
  signals_.connect(item->widget.get(), "activate", G_CALLBACK(&GtkMenu::on_activate), item.get());
  gtk_menu_shell_append(GTK_MENU_SHELL(shell), item->widget.get());
  if (look.accelerator != nullptr) {
    if (auto keys = parse_accelerator(look.accelerator)) install(*item, *keys);
  }
  items_.push_back(std::move(item));
}

void GtkMenu::install(Item& item, const AcceleratorKeys& keys) {
  item.keys = keys;
  for (std::size_t i = 0; i < keys.combos.size(); ++i) {
    const auto& combo = keys.combos[i];
    // Only the first combo of a visible item shows on its label. With "Ctrl+Plus", GDK_KEY_plus
    // shows and keypad add goes through the group.
    if (i == 0 && !item.hidden) {
      // The one the item's label shows.
      gtk_widget_add_accelerator(item.widget.get(), "activate", accel_group_.get(), combo.key,
                                 combo.modifiers, GTK_ACCEL_VISIBLE);
      continue;
    }
    // Further keys, and every key of a hidden item (a hidden menu item does not answer its own
    // accelerators), go to the group directly.
    GClosure* closure = g_cclosure_new(G_CALLBACK(&GtkMenu::on_group_accel), &item, nullptr);
    // g_cclosure_new gives a floating closure; the ref followed by the sink leaves one reference
    // owned by the Item.
    g_closure_ref(closure);
    g_closure_sink(closure);
    gtk_accel_group_connect(accel_group_.get(), combo.key, combo.modifiers, GtkAccelFlags(0), closure);
    item.group_closures.push_back(closure);
  }
}

void GtkMenu::uninstall(Item& item) {
  // Mirrors install: the widget carries an accelerator only if the item was visible at install, so
  // hidden must not change between the two calls.
  if (item.keys && !item.keys->combos.empty() && !item.hidden) {
    const auto& shown = item.keys->combos.front();
    gtk_widget_remove_accelerator(item.widget.get(), accel_group_.get(), shown.key, shown.modifiers);
  }
  for (GClosure* closure : item.group_closures) {
    gtk_accel_group_disconnect(accel_group_.get(), closure);
    g_closure_unref(closure);
  }
  item.group_closures.clear();
  item.keys.reset();
}

// Returns the first own item with this id; standard items never match.
GtkMenu::Item* GtkMenu::find(const std::string& id) {
  for (auto& item : items_) {
    if (!item->standard && item->id == id) return item.get();
  }
  return nullptr;
}

std::vector<MenuItemState> GtkMenu::submenu_items(const std::string& label) const {
  std::vector<MenuItemState> out;
  int top = -1;
  for (std::size_t i = 0; i < top_labels_.size(); ++i) {
    if (top_labels_[i] == label) {
      top = static_cast<int>(i);
      break;
    }
  }
  // An unknown label gives an empty list.
  if (top < 0) return out;
  for (const auto& item : items_) {
    // Keeps only own items placed straight in that submenu, in the order they were built.
    if (item->standard || item->top_level != top || !item->direct) continue;
    out.push_back({item->id, item->label, item->keys ? item->keys->shown_key : std::string()});
  }
  return out;
}

std::vector<std::string> GtkMenu::items_with_key(const std::string& key) const {
  std::vector<std::string> out;
  for (const auto& item : items_) {
    // Matches on the shown key only, so "Z" finds items bound to Ctrl+Z and to Ctrl+Shift+Z alike.
    if (!item->standard && item->keys && item->keys->shown_key == key) out.push_back(item->id);
  }
  return out;
}

void GtkMenu::set_accelerator(const std::string& id, const std::string& accelerator) {
  Item* item = find(id);
  if (item == nullptr) return;
  uninstall(*item);
  // If the new text does not parse, the item is left with no accelerator, since the old one is
  // already removed.
  if (auto keys = parse_accelerator(accelerator)) install(*item, *keys);
}

void GtkMenu::hide_keep_accelerator(const std::string& id) {
  Item* item = find(id);
  if (item == nullptr || item->hidden) return;
  // Copied because uninstall clears item->keys.
  auto keys = item->keys;
  // Uninstalling while hidden is still false takes the accelerator off the widget; the install
  // that follows sends every combo to the group.
  uninstall(*item);
  item->hidden = true;
  gtk_widget_hide(item->widget.get());
  // Stops a later gtk_widget_show_all on the bar from showing the item again.
  gtk_widget_set_no_show_all(item->widget.get(), TRUE);
  if (keys) install(*item, *keys);
}

// Reached from the widget's "activate" signal, and with a null menu item from group accelerators.
void GtkMenu::on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<Item*>(data);
  if (item->standard) {
    item->owner->act(*item->standard);
  } else if (item->owner->on_item_) {
    item->owner->on_item_(item->id);
  }
}

gboolean GtkMenu::on_group_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  on_activate(nullptr, data);
  // Returning TRUE marks the key press as handled.
  return TRUE;
}

void GtkMenu::act(StandardItem standard) {
  auto edit = [this](const char* command) {
    // Editing commands do nothing once the web view is gone.
    if (web_view_ != nullptr) webkit_web_view_execute_editing_command(web_view_, command);
  };
  switch (standard) {
    case StandardItem::About:
      gtk_show_about_dialog(window_, "program-name", app_name_.c_str(), "version", version_.c_str(), nullptr);
      break;
    case StandardItem::Quit:
      if (quit_) quit_();
      break;
    case StandardItem::CloseWindow:
      if (window_ != nullptr) gtk_window_close(window_);
      break;
    case StandardItem::Undo:
      edit(WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case StandardItem::Redo:
      edit(WEBKIT_EDITING_COMMAND_REDO);
      break;
    case StandardItem::Cut:
      edit(WEBKIT_EDITING_COMMAND_CUT);
      break;
    case StandardItem::Copy:
      edit(WEBKIT_EDITING_COMMAND_COPY);
      break;
    case StandardItem::Paste:
      edit(WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case StandardItem::SelectAll:
      edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case StandardItem::Fullscreen: {
      if (window_ == nullptr) break;
      GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
      // A window with no GdkWindow counts as not fullscreen, so the toggle makes it fullscreen.
      bool full = native != nullptr && (gdk_window_get_state(native) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      if (full) {
        gtk_window_unfullscreen(window_);
      } else {
        gtk_window_fullscreen(window_);
      }
      break;
    }
    case StandardItem::Minimize:
      if (window_ != nullptr) gtk_window_iconify(window_);
      break;
    case StandardItem::Maximize:
      if (window_ == nullptr) break;
      if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
      } else {
        gtk_window_maximize(window_);
      }
      break;
    case StandardItem::Separator:
      break;
  }
}

}  // namespace framework::gtk
