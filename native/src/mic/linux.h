// The system's capture back end: the capture shim (native/shim/mic.h) on PulseAudio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "native/src/mic/mod.h"

namespace wexo_desktop_native::mic::linux {

// The domain of the os part of an open failure: the code is PulseAudio's error number (PA_ERR_*).
inline constexpr std::string_view PULSE_AUDIO_DOMAIN = "PulseAudio";

class Os final : public Capture {
 public:
  // The shim's status: 0 success (prepared when the shim says so), 1 mic_blocked "the microphone is turned
  // off for the app", 2 mic_missing "no microphone was found", else os_error "the microphone couldn't
  // start" with os {"PulseAudio", the shim's status out-value}. Gives up after WEXO_MIC_OPEN_LIMIT_MS.
  NativeResult<bool> open(std::uint64_t id) override;
  void close() override;
};

// The shim's callbacks; the capture id travels as the shim's context value. A null pointer or a count of 0
// is ignored.
void samples_callback(void* context, const std::int16_t* samples, std::size_t count);
// Code 2 is interrupted, every other code deviceLost.
void event_callback(void* context, std::int32_t code);

}  // namespace wexo_desktop_native::mic::linux
