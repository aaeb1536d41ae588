// The feed's manifest: fields, optional notes, unknown keys, and the reader's messages.
#include <gtest/gtest.h>

#include "framework/updater/manifest.h"

namespace framework::updater {
namespace {

TEST(Manifest, ReadsVersionNotesAndFiles) {
  // The unknown top-level key "extra" and the unknown file key "sha" are both accepted and
  // ignored.
  auto m = Manifest::parse(R"({"version":"0.3.0","notes":"Faster.","extra":1,
    "files":{"linux-x86_64":{"url":"https://h/a.tar.zst","size":12,"minisig":"sig","sha":"x"}}})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version.text(), "0.3.0");
  EXPECT_EQ(m->notes, "Faster.");
  ASSERT_EQ(m->files.count("linux-x86_64"), 1u);
  EXPECT_EQ(m->files["linux-x86_64"].url, "https://h/a.tar.zst");
  EXPECT_EQ(m->files["linux-x86_64"].size, 12u);
  EXPECT_EQ(m->files["linux-x86_64"].minisig, "sig");
  // A missing "notes" and "notes": null both leave notes empty, with no error.
  for (const char* text :
       {R"({"version":"1.0.0","files":{}})", R"({"version":"1.0.0","notes":null,"files":{}})"}) {
    auto bare = Manifest::parse(text);
    ASSERT_TRUE(bare) << text;
    EXPECT_FALSE(bare->notes) << text;
  }
}

// Each message is the prefix "the update feed is not valid: " followed by the reader's own text. A
// fault inside a file entry also names that entry's target key, as in "file `t`:".
TEST(Manifest, RefusalsSayWhat) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "the update feed is not valid: not JSON"},
      {"<html>", "the update feed is not valid: not JSON"},
      {"[]",
       "the update feed is not valid: invalid length 0, expected struct UpdateManifest with 3 elements"},
      {"5", "the update feed is not valid: invalid type: integer `5`, expected struct UpdateManifest"},
      {R"({"files":{}})", "the update feed is not valid: missing field `version`"},
      {R"({"version":"1.0.0"})", "the update feed is not valid: missing field `files`"},
      {R"({"version":1,"files":{}})",
       "the update feed is not valid: invalid type: integer `1`, expected a string"},
      {R"({"version":"one","files":{}})", "the update feed is not valid: `one` is not a semantic version"},
      {R"({"version":"1.0.0","files":{"t":{"url":"u","size":-1,"minisig":"s"}}})",
       "the update feed is not valid: file `t`: invalid value: integer `-1`, expected u64"},
      {R"({"version":"1.0.0","files":{"t":{"url":"u","size":1}}})",
       "the update feed is not valid: file `t`: missing field `minisig`"},
  };
  for (const auto& c : cases) {
    auto m = Manifest::parse(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message, c.message) << c.text;
  }
}

TEST(Manifest, IsOneJsonDocumentWithOnlyWhiteSpaceAfterIt) {
  using namespace std::string_literals;
  // Only trailing white space is allowed after the document.
  const std::string good = R"({"version":"1.0.0","files":{}})";
  EXPECT_TRUE(Manifest::parse(good + " \r\n\t"));
  // What follows a NUL byte is no less part of the body than what comes before it.
  for (const std::string& text :
       {good + "\0"s, good + "\0{\"version\":\"9.0.0\"}"s, good + " {}", "\xEF\xBB\xBF" + good}) {
    auto m = Manifest::parse(text);
    ASSERT_FALSE(m) << testing::PrintToString(text);
    EXPECT_EQ(m.error().message, "the update feed is not valid: not JSON") << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace framework::updater
