#include "native/src/mic/linux.h"

#include "native/shim/mic.h"

namespace wexo_desktop_native::mic::linux {

namespace {

void* context_of(std::uint64_t id) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
}

std::uint64_t id_of(void* context) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context));
}

}  // namespace

NativeResult<bool> Os::open(std::uint64_t id) {
  std::int32_t prepared = 0;
  std::int64_t status = 0;
  switch (wexo_mic_open(context_of(id), samples_callback, event_callback, &prepared, &status)) {
    case WEXO_MIC_STARTED:
      return prepared == 1;
    case WEXO_MIC_BLOCKED:
      return framework::fail(
          NativeError::make(ErrorCode::mic_blocked, "the microphone is turned off for the app"));
    case WEXO_MIC_MISSING:
      return framework::fail(NativeError::make(ErrorCode::mic_missing, "no microphone was found"));
    default:
      return framework::fail(NativeError::os_status(ErrorCode::os_error, "the microphone couldn't start",
                                                    PULSE_AUDIO_DOMAIN, status));
  }
}

void Os::close() {
  wexo_mic_close();
}

// The callbacks return into the shim's C code: nothing may be thrown through it. What fails here (memory for
// the stream, an event the page cannot take) is dropped with the samples.
void samples_callback(void* context, const std::int16_t* samples, std::size_t count) {
  if (samples == nullptr || count == 0) return;
  try {
    on_samples(id_of(context), {samples, count});
  } catch (...) {
  }
}

void event_callback(void* context, std::int32_t code) {
  try {
    on_device_event(id_of(context),
                    code == WEXO_MIC_INTERRUPTED ? EndReason::interrupted : EndReason::deviceLost);
  } catch (...) {
  }
}

}  // namespace wexo_desktop_native::mic::linux
