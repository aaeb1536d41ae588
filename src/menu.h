// The app menu: the menu bar model, the handler of menu choices and the "Zoom In" alias adjustment.
#pragma once

#include <string>

#include "framework/menu.h"

namespace framework {
class App;
}

namespace wexo_desktop::menu {

// The menu bar: the app menu ("Wexo"), "File", "Edit", "View" and "Window", with the shell's own items and
// the standard items that the backend provides. Called once while the app is built.
framework::Menu build_app_menu(framework::App& app);

// Handles the choice of a menu item by id: the zoom items step the zoom, the other own items are sent
// to the page as "menu:action" {"id"}, standard items are ignored. Main thread.
void on_menu_event(framework::App& app, const std::string& id);

// In the live menu's "View" submenu, gives the "Zoom In" item shown with the plus key Ctrl as its only
// modifier and hides the one on the equals key while its shortcut keeps working. Does nothing off the
// main thread or when there is no menu or no "View" submenu.
void hide_zoom_in_alias(framework::App& app);

// The adjustment itself, on a given menu. Main thread.
void adjust_zoom_in_items(framework::MenuHandle& menu);

}  // namespace wexo_desktop::menu
