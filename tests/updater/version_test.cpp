// Semantic versions: what parses, and the precedence order.
#include <gtest/gtest.h>

#include "framework/updater/version.h"

namespace framework::updater {
namespace {

// Each neighbouring pair is parsed and compared both ways. The list covers numeric rather than
// textual fields (0.2.10 above 0.2.8), a pre-release below its release (0.2.7-rc.1 below 0.2.7),
// numeric identifiers below alphanumeric ones (1.0.0-1 below 1.0.0-1a), and the largest 64-bit
// major number.
TEST(SemVer, OrderIsByNumbersThenPreReleases) {
  // Each version ranks strictly below the next one.
  const char* ascending[] = {
      "0.2.7-alpha", "0.2.7-alpha.1", "0.2.7-alpha.beta",
      "0.2.7-beta",  "0.2.7-beta.2",  "0.2.7-beta.11",
      "0.2.7-rc.1",  "0.2.7",         "0.2.8",
      "0.2.10",      "0.10.0",        "1.0.0-0",
      "1.0.0-1",     "1.0.0-1a",      "1.0.0",
      "2.0.0",       "10.0.0",        "18446744073709551615.0.0",
  };
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = SemVer::parse(ascending[i]);
    auto b = SemVer::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " / " << ascending[i + 1];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*b, *a) << ascending[i + 1] << " > " << ascending[i];
  }
}

// Versions that differ only after '+' compare equal, while text() still gives the build part as it
// was written.
TEST(SemVer, BuildPartsDoNotCount) {
  auto a = SemVer::parse("1.2.3+build.1");
  auto b = SemVer::parse("1.2.3+other");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->text(), "1.2.3+build.1");
}

// Each text is refused with the same message quoting it. The cases include leading zeros, empty
// identifiers, a 'v' prefix, outer spaces, and one past the 64-bit maximum.
TEST(SemVer, RefusesWhatIsNotAVersion) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-",
                           "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ",
                           "1.-2.3", "18446744073709551616.0.0", "1.2.x"}) {
    auto v = SemVer::parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().message, "`" + std::string(text) + "` is not a semantic version");
  }
}

}  // namespace
}  // namespace framework::updater
