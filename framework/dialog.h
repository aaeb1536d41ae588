// System dialogs: folder picker, save panel and a two-button alert.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "framework/window.h"

namespace framework {

struct FolderPick {
  std::string title;
  std::optional<std::string> start_folder;  // absolute path
};

struct SavePick {
  std::string title;
  std::string suggested_name;
  std::optional<std::string> folder;  // absolute path
};

struct Alert {
  std::string title;
  std::string message;
  std::string ok_label;
  std::string cancel_label;
};

// Each call runs on the main thread and answers once, on the main thread: the chosen absolute path, or
// nullopt when the person cancelled; for alerts whether the first button was chosen.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void pick_folder(const FolderPick& pick, const WindowPtr& parent,
                           std::function<void(std::optional<std::string>)> done) = 0;
  virtual void pick_save_path(const SavePick& pick, const WindowPtr& parent,
                              std::function<void(std::optional<std::string>)> done) = 0;
  virtual void confirm(const Alert& alert, const WindowPtr& parent, std::function<void(bool)> done) = 0;
};

}  // namespace framework
