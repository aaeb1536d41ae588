// A window of the app with its one web view, as commands and handlers see it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/result.h"
#include "framework/url/url.h"

namespace framework {

enum class Theme { Light, Dark };
enum class MediaKind { Microphone, Camera, Other };
// Started: a new page begins to load (the old one still runs until the new one commits). Committed: the new
// page replaces the old one.
enum class PageLoad { Started, Committed, Finished };
enum class WindowEvent { Destroyed, Focused, Moved, Resized, CloseRequested };

// A window's native object, for attaching system sheets to it: the toolkit that made it ("gtk": the object
// is the GtkWindow) and the object, which the handle keeps alive. Dropping the handle lets go of the object
// on the main thread, whatever thread drops it.
class NativeHandle {
 public:
  NativeHandle(std::string toolkit, void* object, std::function<void(void*)> release)
      : toolkit_(std::move(toolkit)), object_(object), release_(std::move(release)) {}
  NativeHandle(const NativeHandle&) = delete;
  NativeHandle& operator=(const NativeHandle&) = delete;
  ~NativeHandle() {
    if (release_) release_(object_);
  }
  const std::string& toolkit() const { return toolkit_; }
  void* object() const { return object_; }

 private:
  std::string toolkit_;
  void* object_;
  std::function<void(void*)> release_;
};

// A web view's page address, read once each time it changes: the text the web view gives, and that text
// parsed, so that the checks of every call need not parse it again.
struct PageAddress {
  explicit PageAddress(std::string address) : text(std::move(address)), parsed(url::parse(text)) {}
  std::string text;
  std::optional<url::Url> parsed;  // nullopt when the text does not parse as a URL
};

// A new page-load number, larger than every one given before, process-wide. Any thread.
inline std::uint64_t next_page_load() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1) + 1;
}

// Handles are shared and may outlive the native window: every call then fails with an error (or does
// nothing for post_message). Methods marked "main thread" must be called on the main thread.
class Window {
 public:
  virtual ~Window() = default;

  // The label given in the window configuration. Any thread.
  virtual const std::string& label() const = 0;
  // The current page address of the web view. Any thread; error when the web view is gone.
  virtual Result<std::string, Error> url() const = 0;
  // The same address with its parse; nullptr when url() fails. Any thread.
  virtual std::shared_ptr<const PageAddress> page() const = 0;
  // The web view's current page load: a number from next_page_load, taken anew when the window is made and
  // at each Started and Committed, just before the page_load hook runs. A call arriving now belongs to it.
  // Any thread.
  virtual std::uint64_t page_load() const = 0;

  // Window queries and changes. Main thread.
  virtual Result<bool, Error> is_resizable() const = 0;
  virtual Result<bool, Error> is_maximized() const = 0;
  virtual Result<bool, Error> is_maximizable() const = 0;
  virtual Result<bool, Error> is_fullscreen() const = 0;
  virtual Result<void, Error> minimize() = 0;
  virtual Result<void, Error> maximize() = 0;
  virtual Result<void, Error> unmaximize() = 0;
  virtual Result<void, Error> set_fullscreen(bool on) = 0;
  virtual Result<void, Error> set_theme(std::optional<Theme> theme) = 0;
  virtual Result<void, Error> start_dragging() = 0;
  // Shows the window and brings it to the front.
  virtual Result<void, Error> set_focus() = 0;
  // Leaves the minimised state; shows a hidden window.
  virtual Result<void, Error> unminimize() = 0;
  virtual Result<void, Error> show() = 0;
  virtual Result<void, Error> close() = 0;
  // Page zoom factor of the web view (1.0 is 100 %).
  virtual Result<void, Error> set_zoom(double factor) = 0;
  // Whether this is the app's active window, the one with the keyboard focus. Main thread.
  virtual Result<bool, Error> is_focused() const = 0;
  // The app's badge on its launcher icon: a count, or none for nullopt; the window asks for the person's
  // attention while a badge shows, where the backend can. Main thread. Fails when the window is gone or the
  // badge cannot be sent.
  virtual Result<void, Error> set_badge(std::optional<std::int64_t> count) = 0;

  // The native window, for system sheets; nullptr when the window has none (it is gone, or the backend
  // makes no native windows). Any thread.
  virtual std::shared_ptr<NativeHandle> native_handle() const = 0;

  // Delivers one JSON message to the page's bridge script (events and channel messages). Any thread;
  // dropped when the web view is gone.
  virtual void post_message(std::string json) = 0;
};

using WindowPtr = std::shared_ptr<Window>;

// Decisions and notifications a window builder attaches to the web view. All run on the main thread.
struct WebViewHooks {
  // Every navigation of the top-level page and of frames: true lets it go ahead.
  std::function<bool(const std::string& url)> navigation;
  // A page asks for a capture device: true refuses, false grants. Empty: the web view's own prompt.
  std::function<bool(Window& window, MediaKind kind)> media_refused;
  // A page asks for a new window: true allows (a new window is never made by this framework anyway).
  std::function<bool(const std::string& url)> new_window;
  // A download would start: true lets it go ahead.
  std::function<bool(const std::string& url)> download;
  std::function<void(Window& window, PageLoad event)> page_load;
};

}  // namespace framework
