#include "native/src/mic/mod.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "framework/json_writer.h"
#include "native/src/mic/flac.h"
#include "native/src/mic/linux.h"

namespace wexo_desktop_native::mic {

std::atomic<std::uint64_t> NEXT_ID{1};
std::atomic<std::uint64_t> OPEN{0};
std::atomic<std::uint64_t> RELEASED{0};

namespace {

using Clock = std::chrono::steady_clock;

// The one recording, from start until stop, cancel or release.
struct Recording {
  flac::Encoder encoder;
  Clock::time_point start;
  std::function<void()> close;  // the back end's close, for the deferred close
  std::shared_ptr<const Sink> sink;
  std::uint64_t id = 0;
  std::uint64_t page = 0;         // the page load whose call started it
  double level_sum = 0;           // squared normalised samples since the last level event
  std::uint64_t level_count = 0;  // samples since the last level event (0..799)
  float level_peak = 0;           // largest absolute normalised sample since the last level event
  bool heard = false;             // a non-zero sample has been seen
  bool ended = false;             // a limit or device loss ended it: no more samples are taken
};

// Serialises start, stop, cancel, release and the deferred close. Guards nothing else.
std::mutex CONTROL;
std::mutex RECORDING_LOCK;
std::optional<Recording> RECORDING;  // guarded by RECORDING_LOCK

std::mutex backend_lock;
std::shared_ptr<Capture> backend;  // nullptr: the system's

std::atomic<ThreadStarter> thread_starter{nullptr};

std::shared_ptr<Capture> current_backend() {
  std::lock_guard lock(backend_lock);
  if (!backend) backend = std::make_shared<linux::Os>();
  return backend;
}

std::uint32_t ms_since(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(ms, SATURATED_MS));
}

// Takes the recording out, if there is one whose page load is below `below`.
std::optional<Recording> take_recording(std::uint64_t below) {
  std::lock_guard lock(RECORDING_LOCK);
  if (!RECORDING || RECORDING->page >= below) return std::nullopt;
  std::optional<Recording> taken = std::move(RECORDING);
  RECORDING.reset();
  return taken;
}

// With CONTROL held: closes the open device when its recording's page load is below `below`. The
// recording's own close is used (RECORDING held only to copy it); the close runs with RECORDING free, since
// it waits for the conversion thread, which may be waiting for RECORDING.
void close_open(std::uint64_t below) {
  const std::uint64_t open = OPEN.load();
  if (open == 0) return;
  std::function<void()> close;
  {
    std::lock_guard lock(RECORDING_LOCK);
    if (RECORDING && RECORDING->id == open) {
      if (RECORDING->page >= below) return;
      close = RECORDING->close;
    }
  }
  OPEN.store(0);
  if (close) {
    close();
  } else {
    current_backend()->close();
  }
}

bool system_thread_starter(const std::function<void()>& job) {
  try {
    std::thread(job).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::string_view reason_text(EndReason why) {
  switch (why) {
    case EndReason::limit:
      return "limit";
    case EndReason::deviceLost:
      return "deviceLost";
    case EndReason::interrupted:
      return "interrupted";
  }
  return "deviceLost";
}

}  // namespace

// ---- Events and replies ----

std::string to_json_text(const MicEvent& event) {
  std::string out;
  framework::json_writer::Writer w(out);
  w.begin_object();
  if (const auto* sound = std::get_if<Sound>(&event)) {
    w.key("kind").string("sound").key("ms").number(sound->ms);
  } else if (const auto* level = std::get_if<Level>(&event)) {
    w.key("kind").string("level").key("rms").number(level->rms).key("peak").number(level->peak);
  } else {
    w.key("kind").string("ended").key("why").string(reason_text(std::get<Ended>(event).why));
  }
  w.end_object();
  return out;
}

nlohmann::ordered_json to_json(const MicStartReply& reply) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["prepared"] = reply.prepared;
  out["openMs"] = reply.open_ms;
  return out;
}

void use_capture(std::shared_ptr<Capture> capture) {
  std::lock_guard lock(backend_lock);
  backend = std::move(capture);
}

bool start_detached(const std::function<void()>& job) {
  const ThreadStarter starter = thread_starter.load();
  return starter != nullptr ? starter(job) : system_thread_starter(job);
}

void use_thread_starter(ThreadStarter starter) {
  thread_starter.store(starter);
}

// ---- Operations ----

NativeError page_gone() {
  return NativeError::make(ErrorCode::cancelled, "the page that started the recording is gone");
}

NativeResult<MicStartReply> start(Sink sink, std::uint64_t page) {
  auto shared_sink = std::make_shared<const Sink>(std::move(sink));
  std::lock_guard control(CONTROL);
  const Clock::time_point started = Clock::now();
  const std::uint64_t id = NEXT_ID.fetch_add(1);
  std::shared_ptr<Capture> capture = current_backend();
  if (page < RELEASED.load()) return framework::fail(page_gone());
  {
    std::lock_guard lock(RECORDING_LOCK);
    if (RECORDING) {
      return framework::fail(NativeError::make(ErrorCode::busy, "a recording is going on"));
    }
    RECORDING.emplace(Recording{
        .encoder = flac::Encoder(),
        .start = started,
        .close = [capture] { capture->close(); },
        .sink = std::move(shared_sink),
        .id = id,
        .page = page,
    });
  }
  auto opened = capture->open(id);
  if (!opened) {
    // Dropped outside the lock; its buffers wipe themselves.
    std::optional<Recording> failed = take_recording(UINT64_MAX);
    return framework::fail(std::move(opened).error());
  }
  // The page was released while the device opened: the release found nothing open to close, so the
  // stream ends here, and the caller, who is gone, is told so.
  if (page < RELEASED.load()) {
    capture->close();
    std::optional<Recording> dropped = take_recording(UINT64_MAX);
    return framework::fail(page_gone());
  }
  OPEN.store(id);
  return MicStartReply{*opened, ms_since(started)};
}

NativeResult<flac::Bytes> stop() {
  std::lock_guard control(CONTROL);
  // The close delivers the last samples through on_samples, so they are part of the file.
  close_open(UINT64_MAX);
  std::optional<Recording> recording = take_recording(UINT64_MAX);
  if (!recording) {
    return framework::fail(NativeError::make(ErrorCode::invalid_request, "no recording is going on"));
  }
  flac::Bytes file = std::move(recording->encoder).finish();
  recording.reset();  // releases the sink, and with it the page's channel
  return file;
}

void discard(std::uint64_t below) {
  std::lock_guard control(CONTROL);
  close_open(below);
  std::optional<Recording> dropped = take_recording(below);
}

void cancel() {
  discard(UINT64_MAX);
}

void release(std::uint64_t below) {
  mark_released(below);
  discard(below);
}

void mark_released(std::uint64_t below) {
  std::uint64_t seen = RELEASED.load();
  while (seen < below && !RELEASED.compare_exchange_weak(seen, below)) {
  }
}

void on_samples(std::uint64_t id, std::span<const std::int16_t> samples) {
  std::shared_ptr<const Sink> sink;
  std::function<void()> close;
  std::vector<MicEvent> events;
  {
    std::lock_guard lock(RECORDING_LOCK);
    if (!RECORDING || RECORDING->id != id || RECORDING->ended) return;
    Recording& r = *RECORDING;
    sink = r.sink;

    const std::uint64_t total = r.encoder.total_samples();
    const std::uint64_t room = total < SAMPLE_LIMIT ? SAMPLE_LIMIT - total : 0;
    const auto taken = samples.first(static_cast<std::size_t>(std::min<std::uint64_t>(room, samples.size())));

    // First sound: only samples that are kept count.
    if (!r.heard) {
      if (std::any_of(taken.begin(), taken.end(), [](std::int16_t s) { return s != 0; })) {
        r.heard = true;
        events.emplace_back(Sound{ms_since(r.start)});
      }
    }

    r.encoder.append(taken);

    for (const std::int16_t sample : taken) {
      const float x = static_cast<float>(sample) / 32768.0F;
      r.level_sum += static_cast<double>(x * x);
      r.level_peak = std::max(r.level_peak, std::fabs(x));
      if (++r.level_count == LEVEL_WINDOW) {
        const auto rms = static_cast<float>(std::sqrt(r.level_sum / static_cast<double>(LEVEL_WINDOW)));
        events.emplace_back(Level{rms, r.level_peak});
        r.level_sum = 0;
        r.level_count = 0;
        r.level_peak = 0;
      }
    }

    if (taken.size() < samples.size() || r.encoder.out().size() >= OUTPUT_LIMIT) {
      r.ended = true;
      events.emplace_back(Ended{EndReason::limit});
      close = r.close;
    }
  }
  for (const MicEvent& event : events) (*sink)(event);
  if (close) close_later(id, std::move(close));
}

void on_device_event(std::uint64_t id, EndReason reason) {
  std::shared_ptr<const Sink> sink;
  std::function<void()> close;
  {
    std::lock_guard lock(RECORDING_LOCK);
    if (!RECORDING || RECORDING->id != id || RECORDING->ended) return;
    RECORDING->ended = true;
    sink = RECORDING->sink;
    close = RECORDING->close;
  }
  (*sink)(Ended{reason});
  close_later(id, std::move(close));
}

void close_later(std::uint64_t id, std::function<void()> close) {
  // Never on the conversion thread: the close waits for it. When no thread starts, OPEN keeps the id and
  // the next stop, cancel or release closes the device.
  start_detached([id, close = std::move(close)] {
    std::lock_guard control(CONTROL);
    std::uint64_t expected = id;
    if (OPEN.compare_exchange_strong(expected, 0)) close();
  });
}

}  // namespace wexo_desktop_native::mic
