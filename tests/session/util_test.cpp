// Unpadded base64url and the wiping buffers.
#include <gtest/gtest.h>

#include <random>

#include "native/src/util.h"

namespace wexo_test {
namespace {

namespace util = wexo_desktop_native::util;
using wexo_desktop_native::ErrorCode;

// For each length from 0 to 69, random bytes from a fixed seed encode to (4n + 2) / 3 characters
// with no '=', '+' or '/', and decode back unchanged; for example, 1 byte gives 2 characters and 2
// bytes give 3.
TEST(B64url, RoundTripsEveryLengthAndIsTheOnlyAcceptedSpelling) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 70; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const auto text = util::b64url(bytes);
    EXPECT_EQ(text.size(), (n * 4 + 2) / 3) << n;
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
    auto back = util::from_b64url("x", text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
  // 0xfb 0xff splits into 6-bit groups 62, 63 and 60 (the last one padded with two zero bits),
  // which spell '-', '_' and '8'.
  EXPECT_EQ(util::b64url(std::vector<std::uint8_t>{0xfb, 0xff}), "-_8");
  // The string_view overload: 0x04 splits into groups 1 and 0, spelled "BA".
  EXPECT_EQ(util::b64url(std::string_view("\x04")), "BA");
}

// Decoding refuses leftover bits that are not zero, so each byte string has exactly one accepted
// spelling: "ABA" ends in the two bits 00 and gives 0x00 0x10, while "ABB" ends in 01 and is
// refused.
TEST(B64url, StrictDecodingTable) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;  // nullopt: refused
  };
  const Case cases[] = {
      {"", std::vector<std::uint8_t>{}},
      {"ABA", std::vector<std::uint8_t>{0x00, 0x10}},
      {"ABB", std::nullopt},   // unused bits set
      {"AB==", std::nullopt},  // padding
      {"AA", std::vector<std::uint8_t>{0x00}},
      {"AB", std::nullopt},  // unused bits set (4 of them)
      {"AR", std::nullopt},
      {"A", std::nullopt},      // one character
      {"AAAAA", std::nullopt},  // 4k + 1
      {"AB=", std::nullopt},
      {"A+A", std::nullopt},
      {"A/A", std::nullopt},
      {"AB A", std::nullopt},
      {"-_8", std::vector<std::uint8_t>{0xfb, 0xff}},
      {std::string("AA\0A", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    // The name given as the first argument appears in the error message, and the error carries no
    // OS part.
    auto r = util::from_b64url("bodyHash", c.text);
    if (c.bytes) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().code, ErrorCode::invalid_request);
      EXPECT_EQ(r.error().message, "bodyHash is not unpadded base64url");
      EXPECT_FALSE(r.error().os.has_value());
    }
  }
}

// The 108 characters are the 8 of "WexoApp " plus the 100 appended; a moved-from SecretText is
// empty, and release() on an rvalue hands out the text as a std::string.
TEST(SecretText, AppendKeepsTheTextAndMovesLeaveNothingBehind) {
  util::SecretText a(std::string_view("WexoApp "));
  a.append(std::string(100, 'x'));
  EXPECT_EQ(a.view(), "WexoApp " + std::string(100, 'x'));
  util::SecretText b(std::move(a));
  EXPECT_EQ(b.size(), 108u);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is defined as empty
  std::string out = std::move(b).release();
  EXPECT_EQ(out.size(), 108u);
}

}  // namespace
}  // namespace wexo_test
