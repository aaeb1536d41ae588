// The seam between the generic app and a backend (WebKitGTK, or the in-process test backend).
#pragma once

#include <functional>
#include <string>

#include "framework/dialog.h"
#include "framework/menu.h"
#include "framework/result.h"
#include "framework/window.h"

namespace framework {

class App;
struct WindowConfig;

class Platform {
 public:
  virtual ~Platform() = default;

  // Queues work for the main thread (FIFO). Any thread.
  virtual void run_on_main(std::function<void()> job) = 0;
  virtual bool on_main_thread() const = 0;
  // Main thread.
  virtual Result<WindowPtr, Error> create_window(App& app, const WindowConfig& config,
                                                 const WebViewHooks& hooks,
                                                 std::function<void(WindowEvent)> window_event) = 0;
  // The built menu, or nullptr. Main thread.
  virtual MenuHandle* menu() = 0;
  virtual Dialogs& dialogs() = 0;
  // Opens a URL with the system's default handler. Any thread.
  virtual Result<void, Error> open_url(const std::string& url) = 0;
  // Ends the event loop with an exit status. Any thread.
  virtual void quit(int code) = 0;
};

}  // namespace framework
