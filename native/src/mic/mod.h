// Microphone recording: the one recording of the process, fed 16 kHz mono 16-bit samples by a capture back
// end and encoded to FLAC as they arrive, with first-sound, level and end events for the page.
//
// Threads: start, stop, cancel and release run on the caller's thread (a command's runtime worker, or the
// detached thread of a release) and block while the device opens or closes. on_samples and on_device_event
// run on the back end's conversion thread. Locks, always in this order: CONTROL, then RECORDING; the back end
// is opened and closed with CONTROL held and never with RECORDING held, and events are sent with neither.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "native/src/error.h"
#include "native/src/mic/flac_memory.h"

namespace wexo_desktop_native::mic {

// Limits.
inline constexpr std::uint64_t SAMPLE_LIMIT = 4'880'000;       // 305 s at 16 kHz; samples beyond are refused
inline constexpr std::size_t OUTPUT_LIMIT = 7'864'320;         // FLAC bytes at which the recording ends
inline constexpr std::uint64_t LEVEL_WINDOW = 800;             // 50 ms: one level event per window
inline constexpr std::uint32_t SATURATED_MS = 4'294'967'295U;  // milliseconds saturate here

// ---- Events and replies ----

enum class EndReason { limit, deviceLost, interrupted };

struct Sound {
  std::uint32_t ms = 0;  // since start, open time included
  bool operator==(const Sound&) const = default;
};
struct Level {
  float rms = 0;
  float peak = 0;
  bool operator==(const Level&) const = default;
};
struct Ended {
  EndReason why = EndReason::limit;
  bool operator==(const Ended&) const = default;
};
using MicEvent = std::variant<Sound, Level, Ended>;

// {"kind":"sound","ms":…}, {"kind":"level","rms":…,"peak":…} or {"kind":"ended","why":…}, compact, keys in
// that order; floats in their shortest 32-bit form.
std::string to_json_text(const MicEvent& event);

struct MicStartReply {
  bool prepared = false;
  std::uint32_t open_ms = 0;
};
// {"prepared":…,"openMs":…}
nlohmann::ordered_json to_json(const MicStartReply& reply);

// Receives the recording's events, in order. Must not call start, stop, cancel or release.
using Sink = std::function<void(const MicEvent&)>;

// ---- The capture back end ----

class Capture {
 public:
  virtual ~Capture() = default;
  // Opens the default microphone for capture `id`, whose samples and device events then arrive through
  // on_samples and on_device_event. Gives the prepared flag (nothing had to be built), or mic_blocked,
  // mic_missing or os_error. Blocks; never called on the conversion thread.
  virtual NativeResult<bool> open(std::uint64_t id) = 0;
  // Stops the capture; the last samples are delivered through on_samples before it returns, and none after.
  // Waits for the conversion thread, so it is never called there.
  virtual void close() = 0;
};

// The back end start uses: the system's (linux::Os) unless use_capture installed another. The object must
// outlive its use; nullptr puts the system's back again. Any thread.
void use_capture(std::shared_ptr<Capture> capture);

// Starts `job` on a detached thread of its own; false when no thread could be started, and the job is then
// not run. Any thread.
bool start_detached(const std::function<void()>& job);
// Tests make thread starts fail with a starter that answers false; nullptr restores the system's.
using ThreadStarter = bool (*)(const std::function<void()>& job);
void use_thread_starter(ThreadStarter starter);

// ---- Process-wide state ----

// The next capture id; every start takes one, even one that then fails. Ids are never reused.
extern std::atomic<std::uint64_t> NEXT_ID;
// The id of the capture whose device is open, 0 when none. Changes only with CONTROL held.
extern std::atomic<std::uint64_t> OPEN;
// Page loads below this one are released: their starts fail, and one that was opening when the release came
// closes its stream as the open completes. Only grows.
extern std::atomic<std::uint64_t> RELEASED;

// ---- Operations ----

// Opens the microphone and starts a recording whose events go to `sink`, for a call of page load `page`
// (framework::Window::page_load). Fails with busy "a recording is going on" while a recording (running, or
// ended and not collected) is held, with the back end's open error, or with cancelled "the page that
// started the recording is gone" when that page load was released before the open completed (the stream is
// then closed at once). A failed start keeps nothing.
NativeResult<MicStartReply> start(Sink sink, std::uint64_t page);
// Closes the device and answers the whole FLAC file (its buffer wipes itself when dropped). Fails with
// invalid_request "no recording is going on".
NativeResult<flac::Bytes> stop();
// Throws the recording away, if there is one.
void cancel();
// Ends what page loads below `below` started: mark_released, then discard. A recording of a later page
// load is left alone.
void release(std::uint64_t below);
// Marks page loads below `below` as released, without waiting: a start of theirs that is still opening
// fails and closes its stream when the open completes. Any thread.
void mark_released(std::uint64_t below);
// Closes the open device and drops the recording when their page load is below `below`; wipes the audio.
void discard(std::uint64_t below);

// From the back end, on its conversion thread: samples of capture `id`, and the end of its device.
void on_samples(std::uint64_t id, std::span<const std::int16_t> samples);
void on_device_event(std::uint64_t id, EndReason reason);

// Closes capture `id` on a detached thread, unless a stop, cancel or release closed it first or a newer
// capture is open. When no thread can be started, the device stays open for the next stop, cancel or
// release to close.
void close_later(std::uint64_t id, std::function<void()> close);

}  // namespace wexo_desktop_native::mic
