// The one UTF-8 decoder: well-formed sequences at their bounds, what is refused and how far a refusal
// reaches, replacing, trimming and the character classes.
#include "framework/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using framework::utf8::code_points;
using framework::utf8::decode;
using framework::utf8::is_control;
using framework::utf8::is_valid;
using framework::utf8::is_white_space;
using framework::utf8::make_valid;
using framework::utf8::Replace;
using framework::utf8::trim_white_space;

constexpr char32_t BAD = framework::utf8::REPLACEMENT;
const std::string FFFD = "\xEF\xBF\xBD";

TEST(Utf8Decode, WellFormedSequencesAtTheirBounds) {
  struct Case {
    std::string bytes;
    char32_t value;
  };
  const std::vector<Case> cases = {
      {std::string(1, '\0'), 0x0},
      {"\x7F", 0x7F},
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xED\x9F\xBF", 0xD7FF},
      {"\xEE\x80\x80", 0xE000},
      {"\xEF\xBF\xBD", 0xFFFD},
      {"\xEF\xBF\xBF", 0xFFFF},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    // Decoded alone and with a byte after it, which the step must not take.
    for (const std::string& text : {c.bytes, c.bytes + "A"}) {
      const auto cp = decode(text, 0);
      EXPECT_TRUE(cp.valid);
      EXPECT_EQ(cp.value, c.value);
      EXPECT_EQ(cp.length, c.bytes.size());
    }
    EXPECT_TRUE(is_valid(c.bytes));
  }
}

// A refused step covers the maximal subpart: the lead and every continuation byte that could still have
// made a well-formed sequence, at least one byte.
TEST(Utf8Decode, RefusedStepsCoverTheMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"\x80", 1},  // a continuation byte alone
      {"\xBF\x80", 1},
      {"\xC0\x80", 1},  // overlong NUL: C0 and C1 never lead
      {"\xC1\xBF", 1},
      {"\xC2", 1},          // cut short by the end
      {"\xC2\x41", 1},      // cut short by an ASCII byte
      {"\xC2\xC2\x80", 1},  // a lead is no continuation
      {"\xE0\x80\x80", 1},  // overlong three-byte form
      {"\xE0\x9F\xBF", 1},
      {"\xE0\xA0", 2},  // a good start, cut short
      {"\xE1\x80\x41", 2},
      {"\xED\xA0\x80", 1},      // surrogate U+D800
      {"\xED\xBF\xBF", 1},      // surrogate U+DFFF
      {"\xF0\x80\x80\x80", 1},  // overlong four-byte form
      {"\xF0\x8F\xBF\xBF", 1},
      {"\xF0\x90\x80", 3},
      {"\xF0\x90\x80\x41", 3},
      {"\xF4\x90\x80\x80", 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 1},  // F5 to FF never lead
      {"\xF8\x88\x80\x80\x80", 1},
      {"\xFE", 1},
      {"\xFF", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto cp = decode(c.bytes, 0);
    EXPECT_FALSE(cp.valid);
    EXPECT_EQ(cp.value, BAD);
    EXPECT_EQ(cp.length, c.length);
    EXPECT_FALSE(is_valid(c.bytes));
    EXPECT_FALSE(is_valid("ok " + c.bytes + " ok"));
  }
}

TEST(Utf8CodePoints, StepsThroughMixedTextWithTheirOffsets) {
  const std::string text = "a\xC3\xA9\xFF\xE2\x82\xAC\xE2\x82 \xF0\x9F\x98\x80";
  struct Step {
    char32_t value;
    std::size_t offset;
    bool valid;
  };
  const std::vector<Step> expected = {
      {U'a', 0, true}, {0xE9, 1, true}, {BAD, 3, false},     {0x20AC, 4, true},
      {BAD, 7, false}, {U' ', 9, true}, {0x1F600, 10, true},
  };
  std::vector<Step> seen;
  for (auto it = code_points(text).begin(); it != std::default_sentinel; ++it)
    seen.push_back({it->value, it.offset(), it->valid});
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].value, expected[i].value);
    EXPECT_EQ(seen[i].offset, expected[i].offset);
    EXPECT_EQ(seen[i].valid, expected[i].valid);
  }
  EXPECT_EQ(code_points("").begin(), std::default_sentinel);
}

TEST(Utf8MakeValid, ReplacesEachByteOrEachMaximalSubpart) {
  struct Case {
    std::string in;
    std::string each_byte;
    std::string each_subpart;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"plain \xC3\xA9t\xC3\xA9", "plain \xC3\xA9t\xC3\xA9", "plain \xC3\xA9t\xC3\xA9"},
      {"bad \xFF byte", "bad " + FFFD + " byte", "bad " + FFFD + " byte"},
      {"\xFF\xC3\xA9", FFFD + "\xC3\xA9", FFFD + "\xC3\xA9"},  // well-formed text after, up to the end
      {"\xC3\xA9\xFF", "\xC3\xA9" + FFFD, "\xC3\xA9" + FFFD},
      {"\xE2\x82", FFFD + FFFD, FFFD},  // one cut-short sequence
      {"\xF0\x9F\x98", FFFD + FFFD + FFFD, FFFD},
      {"\xED\xA0\x80", FFFD + FFFD + FFFD, FFFD + FFFD + FFFD},  // a surrogate is three bad bytes
      {"\xC0\xAF", FFFD + FFFD, FFFD + FFFD},                    // overlong "/"
      // The example of the Unicode standard: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a" + FFFD + FFFD + FFFD + FFFD + FFFD + FFFD + "b" + FFFD + "c" + FFFD + FFFD + "d",
       "a" + FFFD + FFFD + FFFD + "b" + FFFD + "c" + FFFD + FFFD + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(make_valid(c.in), c.each_byte);
    EXPECT_EQ(make_valid(c.in, Replace::each_byte), c.each_byte);
    EXPECT_EQ(make_valid(c.in, Replace::each_subpart), c.each_subpart);
    EXPECT_TRUE(is_valid(make_valid(c.in, Replace::each_subpart)));
  }
}

TEST(Utf8Trim, DropsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"1.5", "1.5"},
      {" 1.5\n", "1.5"},
      {"\xC2\xA0"
       "1.5",
       "1.5"},                                                       // U+00A0
      {"1.5\xE3\x80\x80", "1.5"},                                    // U+3000
      {"\xC2\x85\xE1\x9A\x80 a b \xE2\x80\xA8\xE2\x80\xA9", "a b"},  // U+0085, U+1680, U+2028, U+2029
      {"\xE2\x80\x80\xE2\x80\x8A"
       "a\xE2\x80\xAF\xE2\x81\x9F",
       "a"},                             // U+2000, U+200A, U+202F, U+205F
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},  // inside stays
      {"\xE2\x80\x8B"
       "a\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a\xE2\x80\x8B"},  // U+200B is no white space
      {"\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},               // nor is U+FEFF
      {" \xFF ", "\xFF"},  // bytes that are not UTF-8 stay
      {"\xC2 ", "\xC2"},   // a lead cut short stays, the space after it goes
      {"\xC2\xA0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(trim_white_space(c.in), c.out);
  }
  EXPECT_EQ(framework::utf8::trim("\"'x'\"", [](char32_t c) { return c == U'"' || c == U'\''; }), "x");
}

TEST(Utf8Classes, WhiteSpaceAndControlsAtTheirBounds) {
  const std::u32string white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                                0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const std::u32string not_white = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,
                                    0xA1,   0x167F, 0x1681, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x202E,
                                    0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF};
  for (char32_t cp : white) EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  for (char32_t cp : not_white) EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  for (char32_t cp : std::u32string{0x00, 0x1F, 0x7F, 0x80, 0x9F})
    EXPECT_TRUE(is_control(cp)) << static_cast<unsigned>(cp);
  for (char32_t cp : std::u32string{0x20, 0x7E, 0xA0, 0x200E})
    EXPECT_FALSE(is_control(cp)) << static_cast<unsigned>(cp);
}

}  // namespace
