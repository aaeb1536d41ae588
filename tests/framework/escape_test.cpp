// The backslash forms shared by the JSON writer and the reader's quoted texts.
#include <gtest/gtest.h>

#include <string>

#include "framework/escape.h"

namespace framework {
namespace {

TEST(ShortEscape, FiveBytesHaveAFormAndNoOtherDoes) {
  const std::pair<unsigned char, std::string_view> forms[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"},
  };
  for (unsigned c = 0; c < 256; ++c) {
    std::string_view expected;
    for (const auto& [byte, form] : forms)
      if (byte == c) expected = form;
    EXPECT_EQ(short_escape(static_cast<unsigned char>(c)), expected) << c;
  }
}

}  // namespace
}  // namespace framework
