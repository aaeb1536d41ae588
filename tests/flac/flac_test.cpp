/*
 * Tests the FLAC encoder end to end. Input goes through Encoder::append in chunks and then
 * Encoder::finish, and the resulting stream is decoded both by libFLAC and by the flac tool. Both
 * must give back the input, and STREAMINFO must describe a 16 kHz mono 16-bit stream of
 * 4096-sample blocks. Other tests read frame headers byte by byte at offsets recorded while
 * encoding, check both CRCs, and compare each frame's subframe with the reference cost search. The
 * rest follow the block memory through write_frame and check fixed_residuals on small worked
 * inputs.
 */
#include "native/src/mic/flac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "native/src/mic/flac_crc.h"
#include "support.h"

namespace wexo_desktop_native::mic::flac {
namespace {

using flac_test::Decision;

// Feeds the samples to one encoder in pieces of `chunk`, where the last piece may be shorter, and
// copies out the finished stream. finish is called on an rvalue, so the encoder is not used
// afterwards.
std::vector<std::uint8_t> encode(std::span<const std::int16_t> samples, std::size_t chunk = 1600) {
  Encoder encoder;
  for (std::size_t at = 0; at < samples.size(); at += chunk) {
    encoder.append(samples.subspan(at, std::min(chunk, samples.size() - at)));
  }
  const Bytes out = std::move(encoder).finish();
  return {out.data(), out.data() + out.size()};
}

// Encodes block by block and gives the stream with the offset where each frame starts.
struct Framed {
  std::vector<std::uint8_t> stream;
  std::vector<std::size_t> starts;
};

Framed encode_framed(std::span<const std::int16_t> samples) {
  Encoder encoder;
  Framed framed;
  for (std::size_t at = 0; at < samples.size(); at += BLOCK_SIZE) {
    // The output size is read before each block is appended. Because a full block is written as
    // soon as it fills, that size is where the block's frame begins. The shorter last block is
    // written by finish.
    framed.starts.push_back(encoder.out().size());
    encoder.append(samples.subspan(at, std::min(BLOCK_SIZE, samples.size() - at)));
  }
  const Bytes out = std::move(encoder).finish();
  framed.stream.assign(out.data(), out.data() + out.size());
  return framed;
}

// Both decoders give back exactly the input, and STREAMINFO describes it.
void expect_round_trip(std::span<const std::int16_t> input, std::span<const std::uint8_t> stream) {
  const std::vector<std::int32_t> expected = flac_test::widen(input);
  const flac_test::Decoded decoded = flac_test::decode(stream);
  ASSERT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.samples, expected);
  EXPECT_EQ(decoded.total_samples, input.size());
  EXPECT_EQ(decoded.sample_rate, 16000U);
  EXPECT_EQ(decoded.channels, 1U);
  EXPECT_EQ(decoded.bits_per_sample, 16U);
  EXPECT_EQ(decoded.min_block, 4096U);
  EXPECT_EQ(decoded.max_block, 4096U);
  // The frame count is the block count rounded up. For example, 5·4096 + 1234 samples give 6
  // frames, the last holding 1234.
  const std::size_t frames = (input.size() + BLOCK_SIZE - 1) / BLOCK_SIZE;
  ASSERT_EQ(decoded.block_sizes.size(), frames);
  if (frames > 0) {
    EXPECT_EQ(decoded.block_sizes.back(), input.size() - (frames - 1) * BLOCK_SIZE);
  }

  const flac_test::ToolResult tool = flac_test::decode_with_tool(stream);
  ASSERT_EQ(tool.error, "");
  EXPECT_TRUE(std::equal(tool.samples.begin(), tool.samples.end(), input.begin(), input.end()));
}

// Every frame's subframe is the one the reference search picks for the decoded block.
void expect_reference_decisions(std::span<const std::uint8_t> stream) {
  const flac_test::Decoded decoded = flac_test::decode(stream);
  ASSERT_EQ(decoded.error, "");
  std::size_t at = 0;
  for (std::size_t f = 0; f < decoded.decisions.size(); ++f) {
    // Blocks are cut from the decoded samples by the block sizes libFLAC reported, so the
    // reference sees exactly what each frame held.
    const std::span<const std::int32_t> block(decoded.samples.data() + at, decoded.block_sizes[f]);
    at += block.size();
    const Decision expected = flac_test::reference_decision(block);
    ASSERT_EQ(decoded.decisions[f], expected)
        << "frame " << f << ": " << flac_test::describe(decoded.decisions[f]) << ", expected "
        << flac_test::describe(expected);
  }
}

struct Signal {
  const char* name;
  std::vector<std::int16_t> samples;
};

std::vector<Signal> signals(std::size_t n) {
  return {{"silence", flac_test::silence(n)},
          {"full-scale noise", flac_test::noise(n, 7)},
          {"slow sine", flac_test::sine(n, 3.0, 12000)},
          {"square wave", flac_test::square(n, 440.0, 20000)},
          {"spikes", flac_test::spikes(n, 11)},
          {"patchwork", flac_test::patchwork(n, 13)}};
}

TEST(FlacEncoder, StartsWithTheStreamHead) {
  const Encoder encoder;
  const std::array<std::uint8_t, HEAD_SIZE> expected = {
      'f',  'L', 'a', 'C', 0x80, 0x00, 0x00, 0x22, 0x10, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0x00,
      0xF0, 0,   0,   0,   0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0,    0,    0};
  // A fresh encoder holds only the fixed-size stream head, with its output buffer already at
  // OUT_CAPACITY and no samples, frames or total yet.
  ASSERT_EQ(encoder.out().size(), HEAD_SIZE);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), encoder.out().data()));
  EXPECT_EQ(encoder.out().capacity(), OUT_CAPACITY);
  EXPECT_TRUE(encoder.block().empty());
  EXPECT_EQ(encoder.frame_number(), 0U);
  EXPECT_EQ(encoder.total_samples(), 0U);
}

TEST(FlacEncoder, SignalsDecodeToTheirSamples) {
  for (const Signal& signal : signals(5 * BLOCK_SIZE + 1234)) {
    SCOPED_TRACE(signal.name);
    expect_round_trip(signal.samples, encode(signal.samples));
  }
}

TEST(FlacEncoder, SpeechDecodesToItsSamples) {
  const auto speech = flac_test::speech(20.0);
  FLAC_TEST_REQUIRE_SPEECH(speech);
  ASSERT_FALSE(speech->empty()) << "espeak-ng and sox made no speech";
  expect_round_trip(*speech, encode(*speech));
}

TEST(FlacEncoder, LengthsDecodeToTheirSamples) {
  // The lengths cover an empty stream, one sample, one below a block, exactly a block, one above,
  // and 4880000 samples. Each input is seeded by its own length and appended in 4000-sample pieces
  // that do not line up with blocks.
  for (const std::size_t n : {0UL, 1UL, 4095UL, 4096UL, 4097UL, 4880000UL}) {
    SCOPED_TRACE(n);
    const std::vector<std::int16_t> input = flac_test::patchwork(n, static_cast<std::uint32_t>(n));
    expect_round_trip(input, encode(input, 4000));
  }
}

TEST(FlacEncoder, FullRecordingHasItsFramesNumbered) {
  const std::vector<std::int16_t> input = flac_test::patchwork(4880000, 5);
  const Framed framed = encode_framed(input);
  // 4880000 = 1191 · 4096 + 1664, so there are 1191 full frames and a 1664-sample last frame.
  ASSERT_EQ(framed.starts.size(), 1192U);
  const auto header = [&](std::size_t f) { return framed.stream.data() + framed.starts[f]; };
  // Frame numbers below 128 take one byte, from 128 on two (110xxxxx 10xxxxxx).
  EXPECT_EQ(header(127)[4], 127);
  // Frame 128: 128 >> 6 = 2 gives 0xC0 | 2 = 0xC2, and 128 & 0x3F = 0 gives 0x80.
  EXPECT_EQ(header(128)[4], 0xC2);
  EXPECT_EQ(header(128)[5], 0x80);
  // 1191 >> 6 = 18 and 1191 & 0x3F = 39, so the two bytes are 0xD2 and 0xA7.
  EXPECT_EQ(header(1191)[4], 0xC0 | (1191 >> 6));
  EXPECT_EQ(header(1191)[5], 0x80 | (1191 & 0x3F));
  // The last frame holds 1664 samples: block size code 7 and 1663 as 16 bits.
  EXPECT_EQ(header(1191)[2], 0x75);
  EXPECT_EQ(header(1191)[6], 1663 >> 8);
  EXPECT_EQ(header(1191)[7], 1663 & 0xFF);
  for (std::size_t f = 0; f < framed.starts.size(); ++f) {
    const std::uint8_t* h = header(f);
    ASSERT_EQ(h[0], 0xFF);
    ASSERT_EQ(h[1], 0xF8);
    ASSERT_EQ(h[3], 0x08);
    if (f < 1191) {
      ASSERT_EQ(h[2], 0xC5) << f;
    }
    // The header is four fixed bytes, then one or two bytes of frame number, then two more bytes
    // of block size for the last frame only. The CRC-8 byte follows straight after. For frame 1191
    // that is 4 + 2 + 2 = 8 bytes, with the CRC-8 at h[8].
    const std::size_t header_size = 4 + (f < 128 ? 1U : 2U) + (f == 1191 ? 2U : 0U);
    ASSERT_EQ(crc8({h, header_size}), h[header_size]) << f;
    const std::size_t end = f + 1 < framed.starts.size() ? framed.starts[f + 1] : framed.stream.size();
    const std::span<const std::uint8_t> frame(h, framed.stream.data() + end);
    // The CRC-16 covers the whole frame except its last two bytes, which hold it high byte first.
    ASSERT_EQ(crc16(frame.first(frame.size() - 2)), (frame[frame.size() - 2] << 8U) | frame.back()) << f;
  }
}

TEST(FlacEncoder, ShortBlocksUseSixteenBitSizes) {
  // Every length below BLOCK_SIZE makes a single short frame with a 7-byte header: four fixed
  // bytes, one for frame number 0 and two for n − 1. The CRC-8 sits at h[7].
  for (const std::size_t n : {1UL, 2UL, 200UL, 255UL, 256UL, 4095UL}) {
    SCOPED_TRACE(n);
    const Framed framed = encode_framed(flac_test::patchwork(n, 3));
    const std::uint8_t* h = framed.stream.data() + framed.starts[0];
    EXPECT_EQ(h[2], 0x75);
    EXPECT_EQ(h[4], 0);  // frame number 0
    EXPECT_EQ(h[5], (n - 1) >> 8);
    EXPECT_EQ(h[6], (n - 1) & 0xFF);
    EXPECT_EQ(crc8({h, 7}), h[7]);
  }
}

TEST(FlacEncoder, SubframesFollowTheCostSearch) {
  // 3 · 4096 + 1664 leaves a last block of 1664 = 13 · 2^7, whose partition orders stop at 7.
  for (const Signal& signal : signals(3 * BLOCK_SIZE + 1664)) {
    SCOPED_TRACE(signal.name);
    expect_reference_decisions(encode(signal.samples));
  }
  // Odd last blocks allow only partition order 0, or none above a few.
  for (const std::size_t tail : {7UL, 24UL, 4095UL}) {
    SCOPED_TRACE(tail);
    // A tail of 7 or 4095 samples is odd, which leaves partition order 0 only. A tail of 24 = 3 ·
    // 8 allows partition order 3 only for predictor orders 0 to 2, because each partition must
    // hold more samples than the order.
    expect_reference_decisions(encode(flac_test::patchwork(BLOCK_SIZE + tail, 17)));
  }
}

TEST(FlacEncoder, SpeechSubframesFollowTheCostSearch) {
  const auto speech = flac_test::speech(30.0);
  FLAC_TEST_REQUIRE_SPEECH(speech);
  ASSERT_FALSE(speech->empty()) << "espeak-ng and sox made no speech";
  expect_reference_decisions(encode(*speech));
}

TEST(FlacEncoder, PicksTheExpectedSubframeKinds) {
  const auto decisions = [](std::span<const std::int16_t> input) {
    const flac_test::Decoded decoded = flac_test::decode(encode(input));
    EXPECT_EQ(decoded.error, "");
    return decoded.decisions;
  };
  using Type = Decision::Type;
  EXPECT_EQ(decisions(flac_test::silence(4096)), std::vector<Decision>{{.type = Type::constant}});
  EXPECT_EQ(decisions(std::vector<std::int16_t>{-1234}), std::vector<Decision>{{.type = Type::constant}});
  // For full-range noise, every fixed predictor costs more than 16 bits a sample, so each frame
  // stays VERBATIM.
  for (const Decision& d : decisions(flac_test::noise(8 * BLOCK_SIZE, 1))) EXPECT_EQ(d.type, Type::verbatim);
  for (const Decision& d : decisions(flac_test::sine(8 * BLOCK_SIZE, 2.0, 8000)))
    EXPECT_EQ(d.type, Type::fixed);
  const auto odd = decisions(flac_test::sine(4095, 5.0, 8000));
  ASSERT_EQ(odd.size(), 1U);
  EXPECT_EQ(odd[0].type, Type::fixed);
  EXPECT_EQ(odd[0].partition_order, 0U);
}

TEST(FlacEncoder, ConstantBlocksKeepTheirValue) {
  for (const std::int16_t value :
       {std::int16_t{0}, std::int16_t{-32768}, std::int16_t{32767}, std::int16_t{5}}) {
    // 4096 + 17 samples make one full frame and one 17-sample frame holding the same value,
    // including both ends of the 16-bit range.
    const std::vector<std::int16_t> input(4096 + 17, value);
    expect_round_trip(input, encode(input));
  }
}

TEST(FlacEncoder, ChunkingDoesNotChangeTheStream) {
  const std::vector<std::int16_t> input = flac_test::patchwork(3 * BLOCK_SIZE + 99, 23);
  // One append of the whole input is the baseline. Pieces of 1 sample, 333 samples, exactly one
  // block and more than one block must all give a byte-identical stream.
  const std::vector<std::uint8_t> whole = encode(input, input.size());
  for (const std::size_t chunk : {1UL, 333UL, 4096UL, 5000UL})
    EXPECT_EQ(encode(input, chunk), whole) << chunk;
}

TEST(FlacEncoder, WritingAFrameWipesTheBlock) {
  Encoder encoder;
  const std::vector<std::int16_t> input = flac_test::noise(5000, 9);
  encoder.append(std::span(input).first(100));
  EXPECT_EQ(encoder.block().size(), 100U);
  EXPECT_EQ(encoder.total_samples(), 100U);
  encoder.write_frame();
  EXPECT_TRUE(encoder.block().empty());
  EXPECT_EQ(encoder.frame_number(), 1U);
  // After write_frame, the block memory is zeroed over its whole BLOCK_SIZE length, not only over
  // the 100 samples used.
  EXPECT_TRUE(std::all_of(encoder.block_memory().begin(), encoder.block_memory().end(),
                          [](std::int32_t v) { return v == 0; }));
  EXPECT_EQ(encoder.block_memory().size(), BLOCK_SIZE);

  // A full block is written as soon as it fills, and leaves nothing behind either.
  encoder.append(std::span(input).subspan(100, BLOCK_SIZE));
  EXPECT_EQ(encoder.frame_number(), 2U);
  EXPECT_TRUE(encoder.block().empty());
  EXPECT_TRUE(std::all_of(encoder.block_memory().begin(), encoder.block_memory().end(),
                          [](std::int32_t v) { return v == 0; }));

  // An empty block writes nothing.
  const std::size_t size = encoder.out().size();
  encoder.write_frame();
  EXPECT_EQ(encoder.out().size(), size);
  EXPECT_EQ(encoder.frame_number(), 2U);
}

TEST(FlacEncoder, FinishWritesTheTotalIntoStreamInfo) {
  Encoder encoder;
  const std::vector<std::int16_t> input = flac_test::sine(4097, 100.0, 1000);
  encoder.append(input);
  EXPECT_EQ(encoder.frame_number(), 1U);
  // The 4097 samples wrote one full frame during append; finish writes the 1-sample rest and the
  // total.
  const Bytes out = std::move(encoder).finish();
  // 20 bits of 16000, 3 bits of 0, 5 bits of 15, 36 bits of 4097.
  const std::array<std::uint8_t, 8> expected = {0x03, 0xE8, 0x00, 0xF0, 0x00, 0x00, 0x10, 0x01};
  // 4097 = 0x1001, so the last two bytes of the 36-bit total field are 0x10 and 0x01.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.data() + TOTAL_SAMPLES_OFFSET));
}

TEST(FixedResiduals, FollowTheFixedPredictors) {
  const std::vector<std::int32_t> ramp = {1, 3, 6, 10, 15};
  // Residuals are zigzag-mapped: r ≥ 0 becomes 2r and r < 0 becomes 2|r| − 1. Order 0 maps the
  // samples themselves, so 15 becomes 30. Order 1 takes the differences 2, 3, 4, 5, which become
  // 4, 6, 8, 10. Each order yields n − order values, and none once the order reaches the block
  // length.
  EXPECT_EQ(fixed_residuals(ramp, 0), (Wiped<std::uint64_t>{2, 6, 12, 20, 30}));
  EXPECT_EQ(fixed_residuals(ramp, 1), (Wiped<std::uint64_t>{4, 6, 8, 10}));
  EXPECT_EQ(fixed_residuals(ramp, 2), (Wiped<std::uint64_t>{2, 2, 2}));
  EXPECT_EQ(fixed_residuals(ramp, 3), (Wiped<std::uint64_t>{0, 0}));
  EXPECT_EQ(fixed_residuals(ramp, 4), (Wiped<std::uint64_t>{0}));
  EXPECT_TRUE(fixed_residuals(ramp, 5).empty());
  EXPECT_TRUE(fixed_residuals(std::vector<std::int32_t>{1, 2}, 2).empty());
  // Negative residuals map to odd numbers; extremes need more than 32 bits.
  EXPECT_EQ(fixed_residuals(std::vector<std::int32_t>{0, -1, 1}, 1), (Wiped<std::uint64_t>{1, 4}));
  const std::vector<std::int32_t> extreme = {-32768, 32767, -32768, 32767, -32768};
  // Order 4 on the alternating extremes gives −32768 − 4·32767 − 6·32768 − 4·32767 − 32768 =
  // −524280, which maps to 2·524280 − 1.
  EXPECT_EQ(fixed_residuals(extreme, 4), (Wiped<std::uint64_t>{2 * 524280 - 1}));
  const std::vector<std::int32_t> wide = {INT32_MIN, INT32_MAX};
  // INT32_MAX − INT32_MIN = 4294967295, whose mapped value 8589934590 needs 33 bits.
  EXPECT_EQ(fixed_residuals(wide, 1), (Wiped<std::uint64_t>{2 * 4294967295ULL}));
}

}  // namespace
}  // namespace wexo_desktop_native::mic::flac
