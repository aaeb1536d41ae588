/*
 * Checks crc8 and crc16 against the conventional check input and against a bit-at-a-time reference
 * for every prefix length from 0 to 300. The reference shifts each byte into the top of the
 * register and reduces by the polynomial one bit at a time.
 */
#include "native/src/mic/flac_crc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace wexo_desktop_native::mic::flac {
namespace {

// Bit at a time, most significant first, zero start value.
template <class T>
T reference_crc(std::span<const std::uint8_t> bytes, unsigned polynomial) {
  constexpr unsigned WIDTH = 8 * sizeof(T);
  unsigned crc = 0;
  for (const std::uint8_t byte : bytes) {
    // Each byte is XORed into the register's top eight bits.
    crc ^= static_cast<unsigned>(byte) << (WIDTH - 8);
    for (int bit = 0; bit < 8; ++bit) {
      // When the top bit is set, the shifted register is XORed with the polynomial.
      crc = (crc & (1U << (WIDTH - 1))) != 0 ? (crc << 1) ^ polynomial : crc << 1;
      // Masks back to the CRC's width, since the register is a wider unsigned.
      crc &= (1U << WIDTH) - 1;
    }
  }
  return static_cast<T>(crc);
}

TEST(FlacCrc, CheckValues) {
  constexpr std::string_view CHECK = "123456789";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(CHECK.data()),
                                            CHECK.size());
  EXPECT_EQ(crc8(bytes), 0xF4);
  EXPECT_EQ(crc16(bytes), 0xFEE8);
  // Empty input gives the zero start value.
  EXPECT_EQ(crc8({}), 0);
  EXPECT_EQ(crc16({}), 0);
}

TEST(FlacCrc, MatchBitwiseReferenceAtEveryLength) {
  std::mt19937 random(1);
  std::vector<std::uint8_t> data(300);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  for (std::size_t n = 0; n <= data.size(); ++n) {
    const std::span<const std::uint8_t> bytes(data.data(), n);
    ASSERT_EQ(crc8(bytes), reference_crc<std::uint8_t>(bytes, 0x07)) << n;
    ASSERT_EQ(crc16(bytes), reference_crc<std::uint16_t>(bytes, 0x8005)) << n;
  }
}

}  // namespace
}  // namespace wexo_desktop_native::mic::flac
