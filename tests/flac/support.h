// Shared helpers of the FLAC encoder tests: test signals, an independent cost search that follows the
// encoder's rules in the plainest way, and decoding with libFLAC and with the flac tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "test_session.h"

namespace flac_test {

// Test signals, 16-bit values widened to 32 bits.
std::vector<std::int16_t> silence(std::size_t n);
std::vector<std::int16_t> noise(std::size_t n, std::uint32_t seed);  // uniform over the full 16-bit range
std::vector<std::int16_t> sine(std::size_t n, double hertz, double amplitude);
std::vector<std::int16_t> square(std::size_t n, double hertz, std::int16_t amplitude);
// Mostly near-silent with sudden full-scale spikes: long Rice quotients under small parameters.
std::vector<std::int16_t> spikes(std::size_t n, std::uint32_t seed);
// Stretches of silence, tones, noise and a ramp, changing every few hundred samples.
std::vector<std::int16_t> patchwork(std::size_t n, std::uint32_t seed);

// `seconds` of synthetic speech at 16 kHz mono (espeak-ng, then sox), nothing when either tool is missing,
// and no samples when they fail. Made once per process.
std::optional<std::vector<std::int16_t>> speech(double seconds);

// Ends a test that got no speech (the optional above is empty): it skips when run on its own, and fails under
// scripts/test, which installs espeak-ng and sox.
#define FLAC_TEST_REQUIRE_SPEECH(speech)                                           \
  do {                                                                             \
    if (!(speech)) {                                                               \
      if (::wexo_test::in_test_session()) FAIL() << "espeak-ng or sox is missing"; \
      GTEST_SKIP() << "espeak-ng or sox is missing";                               \
    }                                                                              \
  } while (0)

std::vector<std::int32_t> widen(std::span<const std::int16_t> samples);

// The subframe the encoder should pick for a block, found by costing every order and partition order.
struct Decision {
  enum class Type { constant, verbatim, fixed, other } type = Type::other;
  unsigned order = 0;
  unsigned partition_order = 0;
  std::vector<unsigned> rice{};
  bool operator==(const Decision&) const = default;
};
Decision reference_decision(std::span<const std::int32_t> block);
std::string describe(const Decision& decision);

// A stream decoded by libFLAC.
struct Decoded {
  std::string error{};  // empty when the stream decoded cleanly
  std::uint64_t total_samples = 0;
  unsigned sample_rate = 0, channels = 0, bits_per_sample = 0, min_block = 0, max_block = 0;
  std::vector<std::int32_t> samples{};
  std::vector<unsigned> block_sizes{};
  std::vector<Decision> decisions{};
};
Decoded decode(std::span<const std::uint8_t> stream);

using wexo_test::TempDir;

// Checks the stream with `flac -t`, decodes it with `flac -d` to raw little-endian samples, and gives them;
// an error text when a step fails.
struct ToolResult {
  std::string error{};
  std::vector<std::int16_t> samples{};
};
ToolResult decode_with_tool(std::span<const std::uint8_t> stream);

}  // namespace flac_test
