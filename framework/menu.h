// The app menu model: submenus of own items (with ids) and standard items that the backend acts on.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace framework {

enum class StandardItem {
  About,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Maximize,
  Separator
};

struct MenuItem {
  std::string id;
  std::string label;
  // Accelerator as "CmdOrCtrl+Shift+K", "CmdOrCtrl+Plus", "CmdOrCtrl+="; empty for none.
  std::string accelerator;
  bool enabled = true;
};

struct Submenu;
using MenuEntry = std::variant<MenuItem, StandardItem, Submenu>;

struct Submenu {
  std::string label;
  std::vector<MenuEntry> entries;
};

struct Menu {
  std::vector<Submenu> submenus;
};

// An own item of a built menu as it stands now. `key` is what its shortcut shows for the key: the
// character ("+" for Plus and NumpadAdd, "=", ",", "K") or the key's name ("F11"); empty for none.
struct MenuItemState {
  std::string id;
  std::string label;
  std::string key;
};

// What the setup hook may change on a built menu's own items. Main thread.
class MenuHandle {
 public:
  virtual ~MenuHandle() = default;
  // The own items of the first top-level submenu whose label is exactly `label`, in menu order; empty
  // when there is no such submenu.
  virtual std::vector<MenuItemState> submenu_items(const std::string& label) const = 0;
  // Ids of the own items whose shortcut key is `key` (as in MenuItemState::key: "+", "=").
  virtual std::vector<std::string> items_with_key(const std::string& key) const = 0;
  virtual void set_accelerator(const std::string& id, const std::string& accelerator) = 0;
  // Hides an item; its accelerator stays active.
  virtual void hide_keep_accelerator(const std::string& id) = 0;
};

}  // namespace framework
