/*
 * Builds the menu bar model, routes menu choices and retunes the live menu's two "Zoom In" items.
 * The zoom ids call core::zoom::step directly; the five ids in PAGE_ITEMS are sent to the page as
 * one "menu:action" event each; any other id, including those of standard items, does nothing. Two
 * items share the Zoom In label so that both keyboard shortcuts work, and adjust_zoom_in_items
 * later finds them by that label in the "View" submenu.
 */
#include "menu.h"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/zoom.h"
#include "framework/app.h"

namespace wexo_desktop::menu {

namespace {

using framework::MenuItem;
using framework::StandardItem;
using framework::Submenu;

constexpr std::string_view MENU_ACTION_EVENT = "menu:action";
// Both zoom-in items use this label, and adjust_zoom_in_items matches on it; giving one item a
// different label would drop it from that adjustment.
constexpr std::string_view ZOOM_IN_LABEL = "Zoom In";

// Own items that the page acts on.
constexpr std::array<std::string_view, 5> PAGE_ITEMS = {"check_for_updates", "open_settings", "new_chat",
                                                        "search", "toggle_sidebar"};

// The accelerator defaults to an empty string for items built without one.
MenuItem item(std::string id, std::string label, std::string accelerator = {}) {
  return MenuItem{.id = std::move(id), .label = std::move(label), .accelerator = std::move(accelerator)};
}

}  // namespace

framework::Menu build_app_menu(framework::App& app) {
  const auto sep = StandardItem::Separator;
  framework::Menu menu;
  menu.submenus = {
      Submenu{app.context().product_name,
              {StandardItem::About, item("check_for_updates", "Check for Updates\u2026"), sep,
               item("open_settings", "Settings\u2026", "CmdOrCtrl+,"), sep, StandardItem::Quit}},
      Submenu{"File", {item("new_chat", "New Chat", "CmdOrCtrl+Shift+O"), sep, StandardItem::CloseWindow}},
      Submenu{
          "Edit",
          {StandardItem::Undo, StandardItem::Redo, sep, StandardItem::Cut, StandardItem::Copy,
           StandardItem::Paste, StandardItem::SelectAll, sep, item("search", "Search\u2026", "CmdOrCtrl+K")}},
      Submenu{"View",
              {item("toggle_sidebar", "Toggle Sidebar", "CmdOrCtrl+B"), sep,
               item("actual_size", "Actual Size", "CmdOrCtrl+0"),
               item("zoom_in", std::string(ZOOM_IN_LABEL), "CmdOrCtrl+NumpadAdd"),
               item("zoom_in_alias", std::string(ZOOM_IN_LABEL), "CmdOrCtrl+="),
               item("zoom_out", "Zoom Out", "CmdOrCtrl+-"), sep, StandardItem::Fullscreen}},
      Submenu{"Window", {StandardItem::Minimize, StandardItem::Maximize, sep, StandardItem::CloseWindow}},
  };
  return menu;
}

void on_menu_event(framework::App& app, const std::string& id) {
  using core::zoom::Action;
  if (id == "zoom_in" || id == "zoom_in_alias") {
    core::zoom::step(app, Action::In);
  } else if (id == "zoom_out") {
    core::zoom::step(app, Action::Out);
  } else if (id == "actual_size") {
    core::zoom::step(app, Action::Reset);
  } else {
    // Linear scan of the five page ids: a matching id emits exactly one event and returns, and an
    // unlisted id falls out of the loop with nothing sent.
    for (auto page_item : PAGE_ITEMS) {
      if (id != page_item) continue;
      // ordered_json keeps the payload as a single "id" member.
      nlohmann::ordered_json payload = nlohmann::ordered_json::object();
      payload["id"] = id;
      app.emit(std::string(MENU_ACTION_EVENT), payload);
      return;
    }
  }
}

void hide_zoom_in_alias(framework::App& app) {
  // Off the main thread the call silently does nothing, so it may be reached from anywhere.
  if (!app.on_main_thread()) return;
  framework::MenuHandle* menu = app.menu();
  if (menu == nullptr) return;
  adjust_zoom_in_items(*menu);
}

void adjust_zoom_in_items(framework::MenuHandle& menu) {
  for (const auto& entry : menu.submenu_items("View")) {
    // Entries are matched by label, and the key then tells the two items apart.
    if (entry.label != ZOOM_IN_LABEL) continue;
    // The item on "+" gets its accelerator rewritten to "CmdOrCtrl+Plus", the item on "=" is
    // hidden with its shortcut kept, and an item with any other key is left unchanged.
    if (entry.key == "+") {
      menu.set_accelerator(entry.id, "CmdOrCtrl+Plus");
    } else if (entry.key == "=") {
      menu.hide_keep_accelerator(entry.id);
    }
  }
}

}  // namespace wexo_desktop::menu
