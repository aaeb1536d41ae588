/*
 * Checks the FLAC bit writer against PlainWriter, which sets one bit at a time, most significant
 * first. Thousands of random put, put_zeros and put_rice calls go to both writers. After align,
 * the writer's output must equal the plain bytes byte for byte. A second test checks that align
 * pads with zero bits and does nothing when already on a byte boundary.
 */
#include "native/src/mic/flac_bits.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace wexo_desktop_native::mic::flac {
namespace {

// One bit at a time, most significant first.
struct PlainWriter {
  std::vector<std::uint8_t> bytes;
  unsigned bits = 0;
  void put(std::uint64_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) {
      // A new zero byte is started whenever the previous one is full.
      if (bits % 8 == 0) bytes.push_back(0);
      if (((value >> i) & 1) != 0) bytes.back() |= static_cast<std::uint8_t>(0x80 >> (bits % 8));
      ++bits;
    }
  }
  // Rice code: the quotient u >> k as zeros, then a one, then the low k bits. For u = 5 and k = 1,
  // that is 0, 0, 1, 1.
  void rice(std::uint32_t u, unsigned k) {
    for (std::uint32_t q = u >> k; q > 0; --q) put(0, 1);
    put(1, 1);
    put(u & ((1U << k) - 1), k);
  }
};

TEST(FlacBitWriter, MatchesAPlainWriter) {
  std::mt19937 random(3);
  // 16 MiB is far more than 6000 random steps can write.
  std::vector<std::uint8_t> memory(16 << 20);
  BitWriter writer(memory.data());
  PlainWriter plain;
  for (int step = 0; step < 6000; ++step) {
    switch (random() % 3) {
      case 0: {
        const auto count = static_cast<unsigned>(1 + random() % 32);
        // Shifting right by 32 - count keeps the value within count bits.
        const std::uint32_t value = static_cast<std::uint32_t>(random()) >> (32 - count);
        writer.put(value, count);
        plain.put(value, count);
        break;
      }
      case 1: {
        const auto count = static_cast<std::uint32_t>(random() % 200);
        writer.put_zeros(count);
        for (std::uint32_t i = 0; i < count; ++i) plain.put(0, 1);
        break;
      }
      default: {
        // Residuals of every size, some with quotients far longer than the accumulator.
        const auto k = static_cast<unsigned>(random() % 15);
        std::vector<std::uint32_t> u(random() % 9);
        // Shifts of 16 to 31 bits give values up to 16 bits long, so a small k can leave quotients
        // of thousands of zeros.
        for (auto& v : u) v = static_cast<std::uint32_t>(random() >> (16 + random() % 16));
        writer.put_rice(u.data(), u.size(), k);
        for (const std::uint32_t v : u) plain.rice(v, k);
        break;
      }
    }
  }
  writer.align();
  const std::size_t size = static_cast<std::size_t>(writer.end() - memory.data());
  ASSERT_EQ(size, plain.bytes.size());
  EXPECT_TRUE(std::equal(plain.bytes.begin(), plain.bytes.end(), memory.begin()));
}

TEST(FlacBitWriter, AlignPadsWithZeros) {
  // The buffer is filled with 0xFF, so the zero padding written by align is visible.
  std::vector<std::uint8_t> memory(16, 0xFF);
  BitWriter writer(memory.data());
  writer.put(0b101, 3);
  writer.align();
  ASSERT_EQ(writer.end(), memory.data() + 1);
  EXPECT_EQ(memory[0], 0b10100000);
  writer.align();
  EXPECT_EQ(writer.end(), memory.data() + 1);
}

}  // namespace
}  // namespace wexo_desktop_native::mic::flac
