// The app menu: its model, the handler of menu choices and the "Zoom In" adjustment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <variant>

#include "context.h"
#include "framework/testing/app.h"
#include "menu.h"
#include "shell_app.h"
#include "startup.h"
#include "temp_dir.h"

namespace wexo_desktop::menu {
namespace {

using framework::MenuItem;
using framework::StandardItem;
using framework::testing::TestApp;
using nlohmann::json;

// One line per entry: "id|label|accelerator" for own items, "std:<n>" for standard ones, "-" for separators.
std::vector<std::string> describe(const framework::Submenu& submenu) {
  std::vector<std::string> out;
  for (const auto& entry : submenu.entries) {
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
      // Every own item of the app menu must be enabled, checked as a side effect of describing it.
      EXPECT_TRUE(item->enabled) << item->id;
      out.push_back(item->id + "|" + item->label + "|" + item->accelerator);
    } else if (const auto* standard = std::get_if<StandardItem>(&entry)) {
      // Separator is itself a StandardItem but is written as "-"; any other standard item is
      // written as its enum number.
      out.push_back(
          *standard == StandardItem::Separator ? "-" : "std:" + std::to_string(static_cast<int>(*standard)));
    } else {
      // Any entry that is neither a MenuItem nor a StandardItem is written as "submenu".
      out.push_back("submenu");
    }
  }
  return out;
}

// Zoom steps write the app's configuration folder: the process gets one of its own.
const auto* const config_home = ::testing::AddGlobalTestEnvironment(new wexo_test::ConfigHome);

std::string std_item(StandardItem item) {
  // Same format as describe uses for standard items, so expectations can be written by name.
  return "std:" + std::to_string(static_cast<int>(item));
}

class MenuApp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = wexo_test::shell_app();
    ASSERT_TRUE(made) << made.error().message;
    app_ = std::move(*made);
    // Events of these names sent to window "main" are recorded, so tests can read them back
    // through window("main")->events().
    app_->app()->listen("menu:action", "main", 1);
    app_->app()->listen("window:zoom", "main", 2);
  }
  // Reads the main window's current zoom through the "window_zoom" call; it is 1.0 while nothing
  // has zoomed.
  double scale() { return app_->call("window_zoom").value().at("scale").get<double>(); }
  std::unique_ptr<TestApp> app_;
};

TEST_F(MenuApp, FiveSubmenusWithTheShellsItems) {
  auto menu = app_->menu_model();
  ASSERT_EQ(menu.submenus.size(), 5u);
  using S = StandardItem;
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"Wexo",
       {std_item(S::About), "check_for_updates|Check for Updates\u2026|", "-",
        "open_settings|Settings\u2026|CmdOrCtrl+,", "-", std_item(S::Quit)}},
      {"File", {"new_chat|New Chat|CmdOrCtrl+Shift+O", "-", std_item(S::CloseWindow)}},
      {"Edit",
       {std_item(S::Undo), std_item(S::Redo), "-", std_item(S::Cut), std_item(S::Copy), std_item(S::Paste),
        std_item(S::SelectAll), "-", "search|Search\u2026|CmdOrCtrl+K"}},
      {"View",
       {"toggle_sidebar|Toggle Sidebar|CmdOrCtrl+B", "-", "actual_size|Actual Size|CmdOrCtrl+0",
        // after setup: the plus item carries Ctrl alone
        "zoom_in|Zoom In|CmdOrCtrl+Plus",
        "zoom_in_alias|Zoom In|CmdOrCtrl+=", "zoom_out|Zoom Out|CmdOrCtrl+-", "-", std_item(S::Fullscreen)}},
      {"Window", {std_item(S::Minimize), std_item(S::Maximize), "-", std_item(S::CloseWindow)}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(menu.submenus[i].label, expected[i].first);
    EXPECT_EQ(describe(menu.submenus[i]), expected[i].second) << expected[i].first;
  }
  // Of all items, only the alias is hidden after setup.
  EXPECT_EQ(app_->hidden_menu_items(), std::vector<std::string>{"zoom_in_alias"});
}

TEST_F(MenuApp, OwnItemsSendMenuActionWithTheirId) {
  const std::vector<std::string> ids = {"check_for_updates", "open_settings", "new_chat", "search",
                                        "toggle_sidebar"};
  std::vector<json> expected;
  for (const auto& id : ids) {
    // Each own id produces one "menu:action" event carrying {"id": id}, in the order chosen. None
    // of them zooms, so "window:zoom" stays empty and the scale stays at 1.0.
    app_->choose_menu_item(id);
    expected.push_back({{"id", id}});
  }
  EXPECT_EQ(app_->window("main")->events("menu:action"), expected);
  EXPECT_TRUE(app_->window("main")->events("window:zoom").empty());
  EXPECT_EQ(scale(), 1.0);
}

TEST_F(MenuApp, ZoomItemsZoomAndSendNoMenuAction) {
  struct Case {
    const char* id;
    double scale;
  } cases[] = {{"zoom_in", 1.1}, {"zoom_in_alias", 1.25}, {"zoom_out", 1.1}, {"actual_size", 1.0}};
  // The cases run in order from scale 1.0: zoom_in gives 1.1, the alias gives 1.25, zoom_out
  // returns to 1.1 and actual_size resets to 1.0. That is four "window:zoom" events and no
  // "menu:action".
  for (const auto& c : cases) {
    app_->choose_menu_item(c.id);
    EXPECT_EQ(scale(), c.scale) << c.id;
  }
  EXPECT_TRUE(app_->window("main")->events("menu:action").empty());
  EXPECT_EQ(app_->window("main")->events("window:zoom").size(), 4u);
}

TEST_F(MenuApp, OtherIdsDoNothing) {
  // What a backend could hand over for standard items, or anything unknown.
  for (const char* id : {"about", "quit", "copy", "paste", "close_window", "fullscreen", "minimize", "",
                         "Search", "zoom_in "}) {
    // The handler runs on the main thread via on_main. Ids must match exactly: "Search" with a
    // capital and "zoom_in " with a trailing space do nothing, just like standard or empty ids.
    app_->on_main([&] { on_menu_event(*app_->app(), id); });
  }
  EXPECT_TRUE(app_->window("main")->messages().empty());
  EXPECT_EQ(scale(), 1.0);
}

TEST_F(MenuApp, TheAliasAdjustmentDoesNothingOffTheMainThread) {
  // A fresh app whose setup did not adjust the menu is not at hand, so check that a second call made off
  // the main thread leaves the adjusted menu as it is and hides nothing more.
  hide_zoom_in_alias(*app_->app());
  // The second call hides nothing more: the list still holds the alias alone.
  EXPECT_EQ(app_->hidden_menu_items(), std::vector<std::string>{"zoom_in_alias"});
}

// A menu handle that records what the adjustment does.
class RecordingMenu final : public framework::MenuHandle {
 public:
  // Items by submenu label, filled in by each test.
  std::map<std::string, std::vector<framework::MenuItemState>> submenus;
  std::vector<std::string> log;

  std::vector<framework::MenuItemState> submenu_items(const std::string& label) const override {
    auto it = submenus.find(label);
    // A label that isn't present gives an empty list, like submenu_items of the real bar for an
    // unknown submenu.
    return it == submenus.end() ? std::vector<framework::MenuItemState>{} : it->second;
  }
  std::vector<std::string> items_with_key(const std::string&) const override { return {}; }
  void set_accelerator(const std::string& id, const std::string& accelerator) override {
    // Each call is logged in order, so the test can check which items were touched and how.
    log.push_back("accelerator " + id + " " + accelerator);
  }
  void hide_keep_accelerator(const std::string& id) override { log.push_back("hide " + id); }
};

TEST(AdjustZoomIn, ActsOnlyOnZoomInItemsOfView) {
  RecordingMenu menu;
  // Only View items labelled exactly "Zoom In" count. Items a and g with key "+" get
  // CmdOrCtrl+Plus, and b with "=" is hidden. Item c has another label, d differs in case, e has
  // key K and f has no key, so none of them is touched.
  menu.submenus["View"] = {{"a", "Zoom In", "+"}, {"b", "Zoom In", "="}, {"c", "Zoom Out", "="},
                           {"d", "zoom in", "="}, {"e", "Zoom In", "K"}, {"f", "Zoom In", ""},
                           {"g", "Zoom In", "+"}};
  // The same "=" item outside View is ignored.
  menu.submenus["Edit"] = {{"h", "Zoom In", "="}};
  adjust_zoom_in_items(menu);
  EXPECT_EQ(menu.log, (std::vector<std::string>{"accelerator a CmdOrCtrl+Plus", "hide b",
                                                "accelerator g CmdOrCtrl+Plus"}));

  RecordingMenu no_view;
  no_view.submenus["Edit"] = {{"h", "Zoom In", "="}};
  // A menu without a View submenu gets no accelerator change and no hiding.
  adjust_zoom_in_items(no_view);
  EXPECT_TRUE(no_view.log.empty());
}

}  // namespace
}  // namespace wexo_desktop::menu
