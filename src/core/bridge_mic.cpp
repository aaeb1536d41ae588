#include "core/bridge_mic.h"

#include <utility>

namespace wexo_desktop::core::bridge {

namespace mic = wexo_desktop_native::mic;
using wexo_desktop_native::ErrorCode;
using wexo_desktop_native::NativeError;
using wexo_desktop_native::origin::FrameOrigin;

NativeResult<FrameOrigin> main_window_page(const framework::Window& window) {
  if (window.label() != "main") {
    return framework::fail(NativeError::make(ErrorCode::origin_not_allowed, "not the main window"));
  }
  const auto page = window.page();
  if (!page) return framework::fail(NativeError::make(ErrorCode::origin_not_allowed, "no frame URL"));
  return FrameOrigin::from_page(*page);
}

NativeResult<framework::Reply> mic_start(framework::WindowPtr window, framework::Channel on_event,
                                         std::uint64_t page_load) {
  TRY(main_window_page(*window));
  window.reset();
  auto reply = TRY(mic::start(
      [channel = std::move(on_event)](const mic::MicEvent& event) { send_mic_event(channel, event); },
      page_load));
  return framework::Reply::json(mic::to_json(reply));
}

NativeResult<framework::Reply> mic_stop(framework::WindowPtr window) {
  TRY(main_window_page(*window));
  window.reset();
  const auto file = TRY(mic::stop());
  // Sized once: no smaller copy is left behind by growth. `file` wipes itself.
  framework::Bytes bytes(file.data(), file.data() + file.size());
  return framework::Reply::raw(std::move(bytes)).secret();
}

NativeResult<void> mic_cancel(framework::WindowPtr window) {
  TRY(main_window_page(*window));
  window.reset();
  mic::cancel();
  return {};
}

void send_mic_event(const framework::Channel& channel, const mic::MicEvent& event) {
  try {
    channel.send_text(mic::to_json_text(event));
  } catch (...) {
    // Delivery failures are dropped: nobody is waiting for an answer.
  }
}

void release_mic_in_background(const framework::AppPtr& fallback, std::uint64_t below) {
  // Marked now, on the caller's thread: a start of the old page that is still opening sees it however long
  // the release itself waits for the device.
  mic::mark_released(below);
  const std::function<void()> job = [below] { mic::release(below); };
  if (mic::start_detached(job)) return;
  if (fallback) {
    if (fallback->runtime().spawn(job)) return;
  }
  job();
}

}  // namespace wexo_desktop::core::bridge
