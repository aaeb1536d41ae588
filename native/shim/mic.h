/* The audio capture shim: the default microphone as 16 kHz mono signed 16-bit samples.
 *
 * Backed by the PulseAudio client API (PipeWire's PulseAudio service serves it too). One record stream on the
 * server's default source, at that source's own rate, converted to 16 kHz by libsoxr (high quality, no
 * dither). The connection and the converter stay prepared between captures and are reused while the default
 * source and its rate stay the same.
 *
 * Threads: wexo_mic_open and wexo_mic_close are called by one thread at a time, never from a callback. Both
 * callbacks run on the shim's conversion thread (the PulseAudio main loop), one at a time, in order; close
 * waits for that thread. wexo_mic_available may be called from any thread.
 */
#ifndef WEXO_NATIVE_SHIM_MIC_H
#define WEXO_NATIVE_SHIM_MIC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Samples of the running capture: `count` samples at 16 kHz, valid only during the call. */
typedef void (*wexo_mic_samples_fn)(void* context, const int16_t* samples, size_t count);
/* Something happened to the running capture; this shim sends only WEXO_MIC_DEVICE_LOST, at most once. */
typedef void (*wexo_mic_event_fn)(void* context, int32_t code);

/* Return values of wexo_mic_open. */
enum {
  WEXO_MIC_STARTED = 0,
  WEXO_MIC_BLOCKED = 1, /* the sound server refused access */
  WEXO_MIC_MISSING = 2, /* no default source, or the default source monitors an output */
  WEXO_MIC_FAILED = 3,  /* anything else; the status out-value holds PulseAudio's error number (0 for a
                           null context or samples callback) */
};

/* Event codes. */
enum {
  WEXO_MIC_DEVICE_LOST = 1, /* the stream failed or was killed, or the server went away */
  WEXO_MIC_INTERRUPTED = 2, /* part of the callback contract; not sent by this shim */
};

/* How long an open may take, connection included, before it gives up with PA_ERR_TIMEOUT. */
#define WEXO_MIC_OPEN_LIMIT_MS 10000

/* Always 1: this build has the capture shim. */
int32_t wexo_mic_available(void);

/* Starts capturing the default source for `context`, which the callbacks receive. Never starts a sound
 * server. *out_prepared is 1 when nothing had to be built (connection and converter reused), else 0.
 * Returns one of the values above; on failure nothing is kept running. */
int32_t wexo_mic_open(void* context, wexo_mic_samples_fn samples, wexo_mic_event_fn event,
                      int32_t* out_prepared, int64_t* out_status);

/* Stops the capture: reads what the server has sent, flushes the converter and delivers the last samples
 * through the samples callback before it returns, then ends the stream and forgets the callbacks. The
 * connection and converter stay prepared. With no capture running it only ends the stream. */
void wexo_mic_close(void);

#ifdef __cplusplus
}
#endif

#endif /* WEXO_NATIVE_SHIM_MIC_H */
