// FLAC encoder for microphone recordings: 16 kHz, one channel, 16-bit samples, fixed blocks of 4096
// samples, encoded in memory frame by frame as samples arrive.
//
// Not thread-safe: one owner (the recording, under its lock) drives an encoder. Everything that holds audio,
// the output included, is overwritten with zeros before its memory is released. The encoder has no error
// results; like any allocation, running out of memory throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "native/src/mic/flac_memory.h"
#include "native/src/mic/flac_search.h"

namespace wexo_desktop_native::mic::flac {

inline constexpr std::uint32_t SAMPLE_RATE = 16000;
// "fLaC", one metadata block header and STREAMINFO.
inline constexpr std::size_t HEAD_SIZE = 42;
// Offset of the 8 bytes holding sample rate, channels, bits per sample and total samples.
inline constexpr std::size_t TOTAL_SAMPLES_OFFSET = 18;
inline constexpr std::size_t OUT_CAPACITY = 262144;

class Encoder {
 public:
  // out holds the stream head (total samples 0), the block is empty, frame number and total are 0.
  Encoder();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  // Appends samples to the block and adds them to the total, writing a frame each time the block reaches
  // 4096 samples.
  void append(std::span<const std::int16_t> samples);

  // Encodes the block (1 to 4096 samples) as one frame appended to out, counts the frame, then wipes and
  // empties the block. An empty block writes nothing.
  void write_frame();

  // Ends the stream: writes the pending block as a last, shorter frame, puts the total sample count (modulo
  // 2^36) into STREAMINFO, wipes the block and hands over the output. The encoder holds nothing afterwards.
  Bytes finish() &&;

  const Bytes& out() const noexcept { return out_; }
  std::span<const std::int32_t> block() const noexcept;
  // The block's whole memory, used or not; all zeros after write_frame.
  std::span<const std::int32_t> block_memory() const noexcept;
  std::uint64_t frame_number() const noexcept { return frame_number_; }
  std::uint64_t total_samples() const noexcept { return total_samples_; }

 private:
  struct Work;

  Bytes out_;
  std::unique_ptr<Work> work_;
  std::uint64_t frame_number_ = 0;
  std::uint64_t total_samples_ = 0;
};

// Zig-zag residuals of the fixed predictor of `order` (0 to 4) for samples[order..n-1], computed in signed
// 64-bit arithmetic: 2r for r >= 0, -2r-1 below. Empty when there are no more samples than the order.
Wiped<std::uint64_t> fixed_residuals(std::span<const std::int32_t> samples, unsigned order);

}  // namespace wexo_desktop_native::mic::flac
