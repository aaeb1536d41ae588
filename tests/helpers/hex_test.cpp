#include "framework/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace framework {
namespace {

TEST(Hex, BytesAsTwoDigitsEachInOrder) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    HexCase letters;
    std::string text;
  };
  const Case cases[] = {
      {{}, HexCase::lower, ""},
      {{0x00}, HexCase::lower, "00"},
      {{0x0f, 0xf0}, HexCase::lower, "0ff0"},
      {{0x00, 0x0f, 0xa0, 0xff}, HexCase::lower, "000fa0ff"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, HexCase::lower, "0123456789abcdef"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, HexCase::upper, "0123456789ABCDEF"},
      {{0x7f, 0x80}, HexCase::upper, "7F80"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.bytes, c.letters), c.text) << c.text;
}

TEST(Hex, DigitsAndAppendedBytes) {
  EXPECT_EQ(hex_digit(0), '0');
  EXPECT_EQ(hex_digit(9), '9');
  EXPECT_EQ(hex_digit(10), 'a');
  EXPECT_EQ(hex_digit(15, HexCase::upper), 'F');
  std::string out = "%";
  append_hex(out, 0x2f, HexCase::upper);
  append_hex(out, 0xc3);
  EXPECT_EQ(out, "%2Fc3");
}

}  // namespace
}  // namespace framework
