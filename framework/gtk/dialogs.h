// System dialogs on GTK: GtkFileChooserNative for folders and save paths (the desktop portal's chooser when
// one is present), GtkMessageDialog for the two-button alert. Internal to framework_gtk. Main thread only.
#pragma once

#include <memory>
#include <set>

#include "framework/dialog.h"

namespace framework::gtk {

class GtkDialogs final : public framework::Dialogs {
 public:
  GtkDialogs() = default;
  // Closes dialogs still open; their answers are dropped, not given.
  ~GtkDialogs() override;
  GtkDialogs(const GtkDialogs&) = delete;
  GtkDialogs& operator=(const GtkDialogs&) = delete;

  // The parent is the GtkWindow behind `parent`, or none when it has none.
  void pick_folder(const FolderPick& pick, const WindowPtr& parent,
                   std::function<void(std::optional<std::string>)> done) override;
  void pick_save_path(const SavePick& pick, const WindowPtr& parent,
                      std::function<void(std::optional<std::string>)> done) override;
  void confirm(const Alert& alert, const WindowPtr& parent, std::function<void(bool)> done) override;

  struct Open;

 private:
  std::shared_ptr<std::set<Open*>> open_ = std::make_shared<std::set<Open*>>();
};

}  // namespace framework::gtk
