/*
 * Checks that the subframe search picks, block by block, exactly what
 * flac_test::reference_decision picks, and that the residuals it hands out match fixed_residuals.
 * Each test feeds one search object a list of block lengths cut from a test signal. as_decision
 * turns the search's choice into the reference's Decision so the two can be compared and printed.
 * The lengths cover full blocks, every short length, random lengths, tiny random blocks built to
 * hit ties, and synthetic speech.
 */
#include "native/src/mic/flac_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "native/src/mic/flac.h"
#include "support.h"

namespace wexo_desktop_native::mic::flac {
namespace {

using flac_test::Decision;

// Only FIXED choices carry an order, a partition order and Rice parameters. The parameters are
// read as 2^partition_order entries starting at choice.rice.
Decision as_decision(const SubframeChoice& choice) {
  switch (choice.type) {
    case SubframeType::constant:
      return {.type = Decision::Type::constant};
    case SubframeType::verbatim:
      return {.type = Decision::Type::verbatim};
    case SubframeType::fixed:
      break;
  }
  return {.type = Decision::Type::fixed,
          .order = choice.order,
          .partition_order = choice.partition_order,
          .rice = {choice.rice, choice.rice + (std::size_t{1} << choice.partition_order)}};
}

// Runs the search on consecutive blocks of the signal with the given lengths and compares every choice,
// and the residuals it hands out, with the reference.
void expect_reference(SubframeSearch& search, std::span<const std::int16_t> signal,
                      std::span<const std::size_t> lengths) {
  std::size_t at = 0;
  for (const std::size_t n : lengths) {
    // A block that would run past the end of the signal starts again from sample 0, so a long
    // length list can reuse a short signal.
    if (at + n > signal.size()) at = 0;
    const std::vector<std::int32_t> block = flac_test::widen(signal.subspan(at, n));
    at += n;
    const SubframeChoice choice = search.choose(block);
    const Decision expected = flac_test::reference_decision(block);
    ASSERT_EQ(as_decision(choice), expected)
        << "length " << n << ": " << flac_test::describe(as_decision(choice)) << ", expected "
        << flac_test::describe(expected);
    if (choice.type == SubframeType::fixed) {
      const auto residuals = fixed_residuals(block, choice.order);
      // choice.residuals is read from index choice.order on, so it lines up with sample positions,
      // while fixed_residuals gives only the n − order residuals that follow the warm-up samples.
      ASSERT_TRUE(std::equal(residuals.begin(), residuals.end(), choice.residuals + choice.order)) << n;
    }
  }
}

class SubframeSearchTest : public ::testing::Test {
 protected:
  // One search serves every block of a test, so anything a choose call leaves behind would show up
  // as a mismatch on a later block.
  std::unique_ptr<SubframeSearch> search = std::make_unique<SubframeSearch>();
};

TEST_F(SubframeSearchTest, FullBlocksMatchTheReference) {
  // 24 blocks take 98304 samples, so the 40000-sample signals wrap back to their start twice.
  const std::vector<std::size_t> lengths(24, BLOCK_SIZE);
  for (const auto& signal :
       {flac_test::patchwork(200000, 1), flac_test::spikes(100000, 2), flac_test::noise(40000, 3),
        flac_test::sine(40000, 30.0, 20000), flac_test::square(40000, 1000.0, 32767)}) {
    expect_reference(*search, signal, lengths);
  }
}

TEST_F(SubframeSearchTest, EveryShortLengthMatchesTheReference) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 1; n <= 80; ++n) lengths.push_back(n);
  for (const std::size_t n :
       {96UL, 127UL, 128UL, 192UL, 256UL, 512UL, 768UL, 1024UL, 1664UL, 2048UL, 3000UL, 4095UL}) {
    lengths.push_back(n);
  }
  for (const auto& signal :
       {flac_test::patchwork(50000, 4), flac_test::spikes(50000, 5), flac_test::noise(50000, 6)}) {
    expect_reference(*search, signal, lengths);
  }
}

// Tiny blocks of random size and loudness meet every tie: between Rice candidates, partition orders,
// predictor orders, and with VERBATIM.
TEST_F(SubframeSearchTest, TinyBlocksMatchTheReferenceOnTies) {
  std::mt19937 random(12);
  for (int round = 0; round < 30000; ++round) {
    const std::size_t n = 1 + random() % 12;
    // Loudness 0 masks every magnitude to 0 and gives a CONSTANT block. Loudness 16 allows
    // magnitudes up to 65535, which the clamp pulls into the 16-bit range.
    const unsigned loudness = static_cast<unsigned>(random() % 17);
    std::vector<std::int16_t> block(n);
    for (auto& v : block) {
      const auto magnitude = static_cast<std::int32_t>(random() & ((1U << loudness) - 1));
      v = static_cast<std::int16_t>(std::clamp((random() & 1) != 0 ? -magnitude : magnitude, -32768, 32767));
    }
    const std::size_t lengths[] = {n};
    expect_reference(*search, block, lengths);
  }
}

TEST_F(SubframeSearchTest, RandomLengthsMatchTheReference) {
  std::mt19937 random(8);
  std::uniform_int_distribution<std::size_t> length(1, BLOCK_SIZE);
  std::vector<std::size_t> lengths(60);
  for (auto& n : lengths) n = length(random);
  expect_reference(*search, flac_test::patchwork(400000, 9), lengths);
}

TEST_F(SubframeSearchTest, SpeechMatchesTheReference) {
  const auto speech = flac_test::speech(12.0);
  FLAC_TEST_REQUIRE_SPEECH(speech);
  ASSERT_FALSE(speech->empty()) << "espeak-ng and sox made no speech";
  // Only whole blocks of the speech are searched; a trailing partial block is left out.
  expect_reference(*search, *speech, std::vector<std::size_t>(speech->size() / BLOCK_SIZE, BLOCK_SIZE));
}

}  // namespace
}  // namespace wexo_desktop_native::mic::flac
