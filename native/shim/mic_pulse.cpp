// The audio capture shim on the PulseAudio client API and libsoxr.
//
// One threaded main loop, made on first use and kept for the life of the process, is the conversion queue:
// stream data, state changes and every callback to the recording run on its thread. open and close take the
// loop's lock and wait on it; while the lock is held nothing else touches the shim's state, so close can
// flush and deliver the last samples itself and still be "on the queue".
//
// Audio passes through: the server's memory block of a read (the server's, released by pa_stream_drop),
// libsoxr's internal buffers (libsoxr's own, never wiped), and our output buffer, which is wiped after every
// delivery.
#include "native/shim/mic.h"

#include <pulse/pulseaudio.h>
#include <soxr.h>
#include <string.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "framework/library.h"
#include "native/src/constants.h"

namespace {

// libpulse and libsoxr, opened when the loop is first set up (framework/library.h): linked in, they and the
// sound-file libraries libpulse brings would be loaded at every start of the app.
struct Pulse {
  decltype(&pa_channel_map_init_mono) channel_map_init_mono = nullptr;
  decltype(&pa_context_connect) context_connect = nullptr;
  decltype(&pa_context_disconnect) context_disconnect = nullptr;
  decltype(&pa_context_errno) context_errno = nullptr;
  decltype(&pa_context_get_server_info) context_get_server_info = nullptr;
  decltype(&pa_context_get_source_info_by_name) context_get_source_info_by_name = nullptr;
  decltype(&pa_context_get_state) context_get_state = nullptr;
  decltype(&pa_context_new_with_proplist) context_new_with_proplist = nullptr;
  decltype(&pa_context_set_state_callback) context_set_state_callback = nullptr;
  decltype(&pa_context_unref) context_unref = nullptr;
  decltype(&pa_gettimeofday) gettimeofday = nullptr;
  decltype(&pa_operation_cancel) operation_cancel = nullptr;
  decltype(&pa_operation_get_state) operation_get_state = nullptr;
  decltype(&pa_operation_unref) operation_unref = nullptr;
  decltype(&pa_proplist_free) proplist_free = nullptr;
  decltype(&pa_proplist_new) proplist_new = nullptr;
  decltype(&pa_proplist_sets) proplist_sets = nullptr;
  decltype(&pa_stream_connect_record) stream_connect_record = nullptr;
  decltype(&pa_stream_disconnect) stream_disconnect = nullptr;
  decltype(&pa_stream_drop) stream_drop = nullptr;
  decltype(&pa_stream_get_state) stream_get_state = nullptr;
  decltype(&pa_stream_new) stream_new = nullptr;
  decltype(&pa_stream_peek) stream_peek = nullptr;
  decltype(&pa_stream_set_read_callback) stream_set_read_callback = nullptr;
  decltype(&pa_stream_set_state_callback) stream_set_state_callback = nullptr;
  decltype(&pa_stream_unref) stream_unref = nullptr;
  decltype(&pa_stream_update_timing_info) stream_update_timing_info = nullptr;
  decltype(&pa_threaded_mainloop_free) threaded_mainloop_free = nullptr;
  decltype(&pa_threaded_mainloop_get_api) threaded_mainloop_get_api = nullptr;
  decltype(&pa_threaded_mainloop_in_thread) threaded_mainloop_in_thread = nullptr;
  decltype(&pa_threaded_mainloop_lock) threaded_mainloop_lock = nullptr;
  decltype(&pa_threaded_mainloop_new) threaded_mainloop_new = nullptr;
  decltype(&pa_threaded_mainloop_set_name) threaded_mainloop_set_name = nullptr;
  decltype(&pa_threaded_mainloop_signal) threaded_mainloop_signal = nullptr;
  decltype(&pa_threaded_mainloop_start) threaded_mainloop_start = nullptr;
  decltype(&pa_threaded_mainloop_unlock) threaded_mainloop_unlock = nullptr;
  decltype(&pa_threaded_mainloop_wait) threaded_mainloop_wait = nullptr;
  decltype(&pa_timeval_add) timeval_add = nullptr;
  decltype(&pa_usec_to_bytes) usec_to_bytes = nullptr;
};
struct Soxr {
  decltype(&soxr_clear) clear = nullptr;
  decltype(&soxr_create) create = nullptr;
  decltype(&soxr_delete) destroy = nullptr;
  decltype(&soxr_io_spec) io_spec = nullptr;
  decltype(&soxr_process) process = nullptr;
  decltype(&soxr_quality_spec) quality_spec = nullptr;
};
struct Libraries {
  Pulse pulse;
  Soxr soxr;
};

framework::Result<Libraries> load_libraries() {
  const auto pulse = TRY(framework::Library::open("libpulse.so.0"));
  const auto soxr = TRY(framework::Library::open("libsoxr.so.0"));
  Pulse table;
  TRY(pulse.find(table.channel_map_init_mono, "pa_channel_map_init_mono"));
  TRY(pulse.find(table.context_connect, "pa_context_connect"));
  TRY(pulse.find(table.context_disconnect, "pa_context_disconnect"));
  TRY(pulse.find(table.context_errno, "pa_context_errno"));
  TRY(pulse.find(table.context_get_server_info, "pa_context_get_server_info"));
  TRY(pulse.find(table.context_get_source_info_by_name, "pa_context_get_source_info_by_name"));
  TRY(pulse.find(table.context_get_state, "pa_context_get_state"));
  TRY(pulse.find(table.context_new_with_proplist, "pa_context_new_with_proplist"));
  TRY(pulse.find(table.context_set_state_callback, "pa_context_set_state_callback"));
  TRY(pulse.find(table.context_unref, "pa_context_unref"));
  TRY(pulse.find(table.gettimeofday, "pa_gettimeofday"));
  TRY(pulse.find(table.operation_cancel, "pa_operation_cancel"));
  TRY(pulse.find(table.operation_get_state, "pa_operation_get_state"));
  TRY(pulse.find(table.operation_unref, "pa_operation_unref"));
  TRY(pulse.find(table.proplist_free, "pa_proplist_free"));
  TRY(pulse.find(table.proplist_new, "pa_proplist_new"));
  TRY(pulse.find(table.proplist_sets, "pa_proplist_sets"));
  TRY(pulse.find(table.stream_connect_record, "pa_stream_connect_record"));
  TRY(pulse.find(table.stream_disconnect, "pa_stream_disconnect"));
  TRY(pulse.find(table.stream_drop, "pa_stream_drop"));
  TRY(pulse.find(table.stream_get_state, "pa_stream_get_state"));
  TRY(pulse.find(table.stream_new, "pa_stream_new"));
  TRY(pulse.find(table.stream_peek, "pa_stream_peek"));
  TRY(pulse.find(table.stream_set_read_callback, "pa_stream_set_read_callback"));
  TRY(pulse.find(table.stream_set_state_callback, "pa_stream_set_state_callback"));
  TRY(pulse.find(table.stream_unref, "pa_stream_unref"));
  TRY(pulse.find(table.stream_update_timing_info, "pa_stream_update_timing_info"));
  TRY(pulse.find(table.threaded_mainloop_free, "pa_threaded_mainloop_free"));
  TRY(pulse.find(table.threaded_mainloop_get_api, "pa_threaded_mainloop_get_api"));
  TRY(pulse.find(table.threaded_mainloop_in_thread, "pa_threaded_mainloop_in_thread"));
  TRY(pulse.find(table.threaded_mainloop_lock, "pa_threaded_mainloop_lock"));
  TRY(pulse.find(table.threaded_mainloop_new, "pa_threaded_mainloop_new"));
  TRY(pulse.find(table.threaded_mainloop_set_name, "pa_threaded_mainloop_set_name"));
  TRY(pulse.find(table.threaded_mainloop_signal, "pa_threaded_mainloop_signal"));
  TRY(pulse.find(table.threaded_mainloop_start, "pa_threaded_mainloop_start"));
  TRY(pulse.find(table.threaded_mainloop_unlock, "pa_threaded_mainloop_unlock"));
  TRY(pulse.find(table.threaded_mainloop_wait, "pa_threaded_mainloop_wait"));
  TRY(pulse.find(table.timeval_add, "pa_timeval_add"));
  TRY(pulse.find(table.usec_to_bytes, "pa_usec_to_bytes"));
  Soxr converter;
  TRY(soxr.find(converter.clear, "soxr_clear"));
  TRY(soxr.find(converter.create, "soxr_create"));
  TRY(soxr.find(converter.destroy, "soxr_delete"));
  TRY(soxr.find(converter.io_spec, "soxr_io_spec"));
  TRY(soxr.find(converter.process, "soxr_process"));
  TRY(soxr.find(converter.quality_spec, "soxr_quality_spec"));
  return Libraries{table, converter};
}

const framework::Result<Libraries>& loaded() {
  static const framework::Result<Libraries> libraries = load_libraries();
  return libraries;
}

// Used only once setup_once has found both libraries there.
const Pulse& pa() {
  return loaded()->pulse;
}
const Soxr& sox() {
  return loaded()->soxr;
}

constexpr double OUTPUT_RATE = 16000;
constexpr pa_usec_t FRAGMENT = 10 * PA_USEC_PER_MSEC;
constexpr pa_usec_t OPEN_LIMIT = pa_usec_t{WEXO_MIC_OPEN_LIMIT_MS} * PA_USEC_PER_MSEC;
// How long close waits for the server to answer the round trip that brings in what it has already sent.
constexpr pa_usec_t CLOSE_SYNC_LIMIT = PA_USEC_PER_SEC;
constexpr std::size_t OUTPUT_CAPACITY = 8192;
// Rounds of flushing the converter at close; its tail is far shorter.
constexpr int FLUSH_ROUNDS = 64;

struct Shim {
  pa_threaded_mainloop* loop = nullptr;
  // Everything below is touched only with the loop's lock held.
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  soxr_t converter = nullptr;
  std::string source;  // the source and rate the converter was made for
  std::uint32_t rate = 0;
  std::atomic<void*> current{nullptr};  // the running capture's context; null when none
  wexo_mic_samples_fn samples = nullptr;
  wexo_mic_event_fn event = nullptr;
  bool running = false;  // the stream of the current capture has been ready
  bool lost = false;     // the current capture was told its device is gone
  std::int16_t out[OUTPUT_CAPACITY] = {};
};

// Process-wide and never freed: the loop thread may still be running when static destructors run.
Shim& shim() {
  static Shim* const state = new Shim();
  return *state;
}

bool setup_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!loaded()) return;
    pa_threaded_mainloop* loop = pa().threaded_mainloop_new();
    if (loop == nullptr) return;
    pa().threaded_mainloop_set_name(loop, "wexo-mic");
    if (pa().threaded_mainloop_start(loop) < 0) {
      pa().threaded_mainloop_free(loop);
      return;
    }
    shim().loop = loop;
  });
  return shim().loop != nullptr;
}

class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa().threaded_mainloop_lock(loop_); }
  ~Locked() { pa().threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

void wake(pa_threaded_mainloop* loop) {
  pa().threaded_mainloop_signal(loop, 0);
}

// A time limit on the loop: once it passes, every wait under it ends. Made and dropped with the lock held.
class Deadline {
 public:
  Deadline(pa_threaded_mainloop* loop, pa_usec_t after)
      : loop_(loop), api_(pa().threaded_mainloop_get_api(loop)) {
    timeval when{};
    pa().gettimeofday(&when);
    pa().timeval_add(&when, after);
    event_ = api_->time_new(api_, &when, &Deadline::fire, this);
  }
  ~Deadline() {
    if (event_ != nullptr) api_->time_free(event_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Waits, the lock released meanwhile, until `done` holds; false when the limit passed first.
  template <class F>
  bool wait_for(F done) {
    while (!done()) {
      if (passed_ || event_ == nullptr) return false;
      pa().threaded_mainloop_wait(loop_);
    }
    return true;
  }

 private:
  static void fire(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    auto* deadline = static_cast<Deadline*>(self);
    deadline->passed_ = true;
    wake(deadline->loop_);
  }

  pa_threaded_mainloop* loop_;
  pa_mainloop_api* api_;
  pa_time_event* event_ = nullptr;
  bool passed_ = false;
};

// ---- Delivery ----

void deliver(Shim& s, void* capture, std::size_t count) {
  if (count == 0) return;
  if (s.samples != nullptr) s.samples(capture, s.out, count);
  explicit_bzero(s.out, count * sizeof(std::int16_t));
}

// Converts one read and delivers the samples that come out. A conversion error drops the rest of the read.
void convert(Shim& s, const float* in, std::size_t frames) {
  void* capture = s.current.load();
  if (capture == nullptr || s.converter == nullptr) return;
  std::size_t used = 0;
  while (used < frames) {
    std::size_t taken = 0;
    std::size_t made = 0;
    if (sox().process(s.converter, in + used, frames - used, &taken, s.out, OUTPUT_CAPACITY, &made) !=
        nullptr)
      return;
    deliver(s, capture, made);
    used += taken;
    if (taken == 0 && made == 0) return;
  }
}

// Ends the converter's input and delivers what it still holds.
void flush(Shim& s, void* capture) {
  for (int round = 0; round < FLUSH_ROUNDS; ++round) {
    std::size_t made = 0;
    if (sox().process(s.converter, nullptr, 0, nullptr, s.out, OUTPUT_CAPACITY, &made) != nullptr) return;
    if (made == 0) return;
    deliver(s, capture, made);
  }
}

void read_pending(Shim& s, pa_stream* stream) {
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa().stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;  // nothing left
    if (data != nullptr) convert(s, static_cast<const float*>(data), bytes / sizeof(float));
    pa().stream_drop(stream);  // data == nullptr is a hole in the stream: nothing to convert
  }
}

void device_lost(Shim& s) {
  void* capture = s.current.load();
  if (capture == nullptr || !s.running || s.lost || s.event == nullptr) return;
  s.lost = true;
  s.event(capture, WEXO_MIC_DEVICE_LOST);
}

// ---- Callbacks on the loop thread ----

void on_context_state(pa_context* context, void*) {
  Shim& s = shim();
  if (context == s.context && !PA_CONTEXT_IS_GOOD(pa().context_get_state(context))) device_lost(s);
  wake(s.loop);
}

void on_stream_state(pa_stream* stream, void*) {
  Shim& s = shim();
  if (stream == s.stream && !PA_STREAM_IS_GOOD(pa().stream_get_state(stream))) device_lost(s);
  wake(s.loop);
}

void on_readable(pa_stream* stream, std::size_t, void*) {
  Shim& s = shim();
  if (stream == s.stream) read_pending(s, stream);
}

// ---- Connection, stream, converter ----

void drop_stream(Shim& s) {
  if (s.stream == nullptr) return;
  pa().stream_set_state_callback(s.stream, nullptr, nullptr);
  pa().stream_set_read_callback(s.stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa().stream_get_state(s.stream))) pa().stream_disconnect(s.stream);
  pa().stream_unref(s.stream);
  s.stream = nullptr;
}

void drop_context(Shim& s) {
  drop_stream(s);
  if (s.context == nullptr) return;
  pa().context_set_state_callback(s.context, nullptr, nullptr);
  pa().context_disconnect(s.context);
  pa().context_unref(s.context);
  s.context = nullptr;
}

int context_error(const Shim& s, int otherwise) {
  const int error = s.context != nullptr ? pa().context_errno(s.context) : 0;
  return error != 0 ? error : otherwise;
}

bool context_good(const Shim& s) {
  return s.context != nullptr && PA_CONTEXT_IS_GOOD(pa().context_get_state(s.context));
}

// A connection that is ready; `reused` tells whether it was kept from before. 0 or PulseAudio's error.
int connect(Shim& s, Deadline& deadline, bool& reused) {
  reused = s.context != nullptr && pa().context_get_state(s.context) == PA_CONTEXT_READY;
  if (reused) return 0;
  drop_context(s);
  pa_proplist* properties = pa().proplist_new();
  pa().proplist_sets(properties, PA_PROP_APPLICATION_NAME, wexo_desktop_native::PRODUCT_NAME.data());
  pa().proplist_sets(properties, PA_PROP_APPLICATION_ID, wexo_desktop_native::IDENTIFIER.data());
  s.context = pa().context_new_with_proplist(pa().threaded_mainloop_get_api(s.loop), nullptr, properties);
  pa().proplist_free(properties);
  if (s.context == nullptr) return PA_ERR_INTERNAL;
  pa().context_set_state_callback(s.context, on_context_state, nullptr);
  // Never start a sound server: with none running, the open fails.
  if (pa().context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const int error = context_error(s, PA_ERR_CONNECTIONREFUSED);
    drop_context(s);
    return error;
  }
  const bool settled = deadline.wait_for([&] {
    const pa_context_state_t state = pa().context_get_state(s.context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (settled && pa().context_get_state(s.context) == PA_CONTEXT_READY) return 0;
  const int error = settled ? context_error(s, PA_ERR_CONNECTIONREFUSED) : PA_ERR_TIMEOUT;
  drop_context(s);
  return error;
}

// Waits for an operation whose callback sets `done`. 0 or PulseAudio's error.
template <class F>
int finish(Shim& s, Deadline& deadline, pa_operation* operation, F done) {
  if (operation == nullptr) return context_error(s, PA_ERR_INTERNAL);
  const bool settled = deadline.wait_for([&] {
    return done() || pa().operation_get_state(operation) != PA_OPERATION_RUNNING || !context_good(s);
  });
  if (!settled) pa().operation_cancel(operation);
  pa().operation_unref(operation);
  if (!settled) return PA_ERR_TIMEOUT;
  return done() ? 0 : context_error(s, PA_ERR_CONNECTIONTERMINATED);
}

struct Source {
  bool done = false;
  int error = 0;
  bool found = false;
  std::string name;
  std::uint32_t rate = 0;
  bool monitor = false;
};

void on_server_info(pa_context*, const pa_server_info* info, void* data) {
  auto* source = static_cast<Source*>(data);
  if (info != nullptr && info->default_source_name != nullptr) source->name = info->default_source_name;
  source->done = true;
  wake(shim().loop);
}

void on_source_info(pa_context* context, const pa_source_info* info, int eol, void* data) {
  auto* source = static_cast<Source*>(data);
  if (eol < 0) source->error = pa().context_errno(context);
  if (info != nullptr) {
    source->found = true;
    source->rate = info->sample_spec.rate;
    source->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  }
  if (eol != 0) {
    source->done = true;
    wake(shim().loop);
  }
}

struct Opened {
  std::int32_t code = WEXO_MIC_STARTED;
  std::int64_t status = 0;
  bool prepared = false;
};

Opened failed(int error) {
  if (error == PA_ERR_ACCESS) return {WEXO_MIC_BLOCKED, 0, false};
  if (error == PA_ERR_NOENTITY) return {WEXO_MIC_MISSING, 0, false};
  return {WEXO_MIC_FAILED, error, false};
}

// The default source: its name and rate. A monitor of an output is no microphone.
int find_source(Shim& s, Deadline& deadline, Source& source) {
  if (const int error = finish(s, deadline, pa().context_get_server_info(s.context, on_server_info, &source),
                               [&] { return source.done; }))
    return error;
  if (source.name.empty()) return PA_ERR_NOENTITY;
  source.done = false;
  if (const int error = finish(
          s, deadline,
          pa().context_get_source_info_by_name(s.context, source.name.c_str(), on_source_info, &source),
          [&] { return source.done; }))
    return error;
  if (source.error != 0) return source.error;
  if (!source.found || source.monitor) return PA_ERR_NOENTITY;
  if (source.rate == 0) return PA_ERR_INVALID;
  return 0;
}

// Keeps the converter when it was made for this source and rate; `kept` tells which.
int prepare_converter(Shim& s, const Source& source, bool& kept) {
  kept = s.converter != nullptr && s.source == source.name && s.rate == source.rate;
  if (kept) return 0;
  if (s.converter != nullptr) sox().destroy(s.converter);
  s.converter = nullptr;
  s.source.clear();
  s.rate = 0;
  // No dither: it would turn digital silence into noise.
  soxr_io_spec_t io = sox().io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;
  const soxr_quality_spec_t quality = sox().quality_spec(SOXR_HQ, 0);
  soxr_error_t error = nullptr;
  s.converter = sox().create(source.rate, OUTPUT_RATE, 1, &error, &io, &quality, nullptr);
  if (error != nullptr || s.converter == nullptr) {
    if (s.converter != nullptr) sox().destroy(s.converter);
    s.converter = nullptr;
    return PA_ERR_INTERNAL;
  }
  s.source = source.name;
  s.rate = source.rate;
  return 0;
}

int start_stream(Shim& s, Deadline& deadline, const Source& source) {
  const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, source.rate, 1};
  pa_channel_map map;
  pa().channel_map_init_mono(&map);
  s.stream = pa().stream_new(s.context, "Microphone", &format, &map);
  if (s.stream == nullptr) return context_error(s, PA_ERR_INTERNAL);
  pa().stream_set_state_callback(s.stream, on_stream_state, nullptr);
  pa().stream_set_read_callback(s.stream, on_readable, nullptr);
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(pa().usec_to_bytes(FRAGMENT, &format));
  // A source that goes away ends the stream rather than moving it to another source.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
  if (pa().stream_connect_record(s.stream, source.name.c_str(), &attributes, flags) < 0)
    return context_error(s, PA_ERR_INTERNAL);
  const bool settled = deadline.wait_for([&] {
    const pa_stream_state_t state = pa().stream_get_state(s.stream);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state) || !context_good(s);
  });
  if (!settled) return PA_ERR_TIMEOUT;
  if (pa().stream_get_state(s.stream) != PA_STREAM_READY)
    return context_error(s, PA_ERR_CONNECTIONTERMINATED);
  return 0;
}

void forget_capture(Shim& s) {
  s.current.store(nullptr);
  s.running = false;
  s.lost = false;
  s.samples = nullptr;
  s.event = nullptr;
}

Opened open_locked(Shim& s, void* context, wexo_mic_samples_fn samples, wexo_mic_event_fn event) {
  Deadline deadline(s.loop, OPEN_LIMIT);
  drop_stream(s);
  bool reused = false;
  if (const int error = connect(s, deadline, reused)) return failed(error);
  Source source;
  if (const int error = find_source(s, deadline, source)) {
    if (!context_good(s) || error == PA_ERR_TIMEOUT) drop_context(s);
    return failed(error);
  }
  bool kept = false;
  if (const int error = prepare_converter(s, source, kept)) return failed(error);

  s.samples = samples;
  s.event = event;
  s.current.store(context);
  if (const int error = start_stream(s, deadline, source)) {
    forget_capture(s);
    drop_stream(s);
    sox().clear(s.converter);
    if (!context_good(s) || error == PA_ERR_TIMEOUT) drop_context(s);
    return failed(error);
  }
  s.running = true;
  return {WEXO_MIC_STARTED, 0, reused && kept};
}

}  // namespace

extern "C" {

int32_t wexo_mic_available(void) {
  return 1;
}

int32_t wexo_mic_open(void* context, wexo_mic_samples_fn samples, wexo_mic_event_fn event,
                      int32_t* out_prepared, int64_t* out_status) {
  int32_t prepared_unused = 0;
  int64_t status_unused = 0;
  if (out_prepared == nullptr) out_prepared = &prepared_unused;
  if (out_status == nullptr) out_status = &status_unused;
  *out_prepared = 0;
  *out_status = 0;
  if (!setup_once()) {
    *out_status = PA_ERR_INTERNAL;
    return WEXO_MIC_FAILED;
  }
  if (context == nullptr || samples == nullptr) return WEXO_MIC_FAILED;
  Shim& s = shim();
  // Waiting on the loop from its own thread would never end.
  if (pa().threaded_mainloop_in_thread(s.loop)) {
    *out_status = PA_ERR_BADSTATE;
    return WEXO_MIC_FAILED;
  }
  Locked lock(s.loop);
  const Opened opened = open_locked(s, context, samples, event);
  *out_prepared = opened.prepared ? 1 : 0;
  *out_status = opened.status;
  return opened.code;
}

void wexo_mic_close(void) {
  if (!setup_once()) return;
  Shim& s = shim();
  if (pa().threaded_mainloop_in_thread(s.loop)) return;
  Locked lock(s.loop);
  void* capture = s.current.load();
  if (capture != nullptr && s.stream != nullptr && pa().stream_get_state(s.stream) == PA_STREAM_READY) {
    // The server answers after the data it sent before; once the answer is in, so is all of that.
    Deadline deadline(s.loop, CLOSE_SYNC_LIMIT);
    bool synced = false;
    pa_operation* operation = pa().stream_update_timing_info(
        s.stream,
        [](pa_stream*, int, void* done) {
          *static_cast<bool*>(done) = true;
          wake(shim().loop);
        },
        &synced);
    if (operation != nullptr) {
      const bool settled = deadline.wait_for(
          [&] { return synced || pa().operation_get_state(operation) != PA_OPERATION_RUNNING; });
      if (!settled) pa().operation_cancel(operation);
      pa().operation_unref(operation);
    }
    if (s.stream != nullptr) read_pending(s, s.stream);
  }
  if (capture != nullptr && s.converter != nullptr) flush(s, capture);
  if (s.converter != nullptr) sox().clear(s.converter);
  forget_capture(s);
  drop_stream(s);
  if (s.context != nullptr && !context_good(s)) drop_context(s);
}

}  // extern "C"
