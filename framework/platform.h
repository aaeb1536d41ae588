// The seam between the generic app and a backend (WebKitGTK, or the in-process test backend). The app calls
// the public methods; a backend supplies the protected *_impl hooks behind them. What every backend does
// alike, such as the start sequence (App::start), is written once in the generic app, over these hooks.
#pragma once

#include <functional>
#include <string>
#include <utility>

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
  void run_on_main(std::function<void()> job) { run_on_main_impl(std::move(job)); }
  bool on_main_thread() const { return on_main_thread_impl(); }
  // Makes a window and its web view; fails with the backend's text. Main thread.
  Result<WindowPtr, Error> create_window(App& app, const WindowConfig& config, const WebViewHooks& hooks,
                                         std::function<void(WindowEvent)> window_event) {
    return create_window_impl(app, config, hooks, std::move(window_event));
  }
  // Takes the app's menu model, to show with the windows made from now on. Main thread.
  void set_menu(App& app, Menu menu) { set_menu_impl(app, std::move(menu)); }
  // The built menu, or nullptr. Main thread.
  MenuHandle* menu() { return menu_impl(); }
  Dialogs& dialogs() { return dialogs_impl(); }
  // Opens a URL with the system's default handler. Any thread.
  Result<void, Error> open_url(const std::string& url) { return open_url_impl(url); }
  // Ends the event loop with an exit status. Any thread.
  void quit(int code) { quit_impl(code); }

 protected:
  virtual void run_on_main_impl(std::function<void()> job) = 0;
  virtual bool on_main_thread_impl() const = 0;
  virtual Result<WindowPtr, Error> create_window_impl(App& app, const WindowConfig& config,
                                                      const WebViewHooks& hooks,
                                                      std::function<void(WindowEvent)> window_event) = 0;
  virtual void set_menu_impl(App& app, Menu menu) = 0;
  virtual MenuHandle* menu_impl() = 0;
  virtual Dialogs& dialogs_impl() = 0;
  virtual Result<void, Error> open_url_impl(const std::string& url) = 0;
  virtual void quit_impl(int code) = 0;
};

}  // namespace framework
