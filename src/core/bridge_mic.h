// The microphone commands' side of the bridge: the caller check, the calls into the recording
// (wexo_desktop_native::mic), and the page's channel as the recording's event sink.
//
// The commands run on a runtime worker and block while the device opens or closes.
#pragma once

#include "framework/app.h"
#include "framework/channel.h"
#include "framework/ipc.h"
#include "framework/window.h"
#include "native/src/error.h"
#include "native/src/mic/mod.h"
#include "native/src/origin.h"

namespace wexo_desktop::core::bridge {

using wexo_desktop_native::NativeResult;

// The calling page's verified origin. origin_not_allowed "not the main window" for another window, "no
// frame URL" when the web view's address cannot be read; then FrameOrigin::from_frame_url's failure as it is.
NativeResult<wexo_desktop_native::origin::FrameOrigin> main_window_page(const framework::Window& window);

// {"prepared","openMs"}; the recording's events go to `on_event`. `page_load` is the page load the call came
// from: a release of it, even one that comes while the device opens, ends the recording.
NativeResult<framework::Reply> mic_start(framework::WindowPtr window, framework::Channel on_event,
                                         std::uint64_t page_load);
// The FLAC file as a raw reply, marked secret: the bridge wipes every copy it makes.
NativeResult<framework::Reply> mic_stop(framework::WindowPtr window);
// null; fails only the caller check.
NativeResult<void> mic_cancel(framework::WindowPtr window);

// Sends one event as compact JSON through the channel; a page that is gone is ignored. Any thread.
void send_mic_event(const framework::Channel& channel, const wexo_desktop_native::mic::MicEvent& event);

// Ends the recording of every call of a page load below `below`, and of every such call still starting
// (marked at once, on the caller's thread), then closes and drops on a detached thread, without waiting. A
// recording the next page starts is kept. When no thread can be started the release runs on `fallback`'s
// runtime (may be null), and as a last resort on the calling thread. Any thread; the main window calls it
// on the main thread.
void release_mic_in_background(const framework::AppPtr& fallback, std::uint64_t below);

}  // namespace wexo_desktop::core::bridge
