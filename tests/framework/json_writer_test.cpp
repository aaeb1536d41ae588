// JSON text written piece by piece, checked against nlohmann's writer.
#include <gtest/gtest.h>

#include <limits>

#include "framework/ipc.h"
#include "framework/json_writer.h"

namespace framework::json_writer {
namespace {

using nlohmann::ordered_json;

// append_string must give byte for byte what to_json_text gives for the same string, including how
// malformed UTF-8 is replaced. On failure, the text is dumped with ensure_ascii and replacement so
// that its bad bytes show readably.
TEST(JsonWriter, StringsAreEscapedAsTheJsonWriterEscapes) {
  const std::string cases[] = {
      "",
      "plain text",
      "quote \" and backslash \\",
      "tab\there\b\f\r\n",
      std::string("\x00\x01\x1f\x7f", 4),
      "</script> \u2028 \u2029",
      "\xe2\x80\xa6 \xf0\x9f\x98\x80 \xc3\xa9",
      "bad \xff byte",
      "lone \x80 continuation",
      "cut \xe2\x80",                        // a three-byte sequence cut short at the end
      "cut \xe2\x80 inside",                 // and in the middle
      "overlong \xc0\xaf and \xe0\x80\xaf",  // overlong forms
      "surrogate \xed\xa0\x80",
      "above \xf4\x90\x80\x80 the last",
      "\xf0\x9f\x98",
  };
  for (const auto& text : cases) {
    // Starting from "x" checks that append_string appends to what is already there rather than
    // overwriting it.
    std::string out = "x";
    append_string(out, text);
    EXPECT_EQ(out, "x" + to_json_text(ordered_json(text)))
        << ordered_json(text).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
    EXPECT_LE(out.size(), 1 + 2 + 6 * text.size());
  }
}

// Unlike the reader's describe, the exponent here has a sign and at least two digits (1e-07,
// 3e+38). Whole values keep ".0", and NaN and infinity, which have no JSON form, become null. The
// digits are the shortest for the float, so 0.1F gives "0.1", not its longer double expansion.
TEST(JsonWriter, FloatsInTheirShortestText) {
  const std::pair<float, std::string> cases[] = {
      {0.1F, "0.1"},
      {2.0F, "2.0"},
      {-0.5F, "-0.5"},
      {1e-7F, "1e-07"},
      {3e38F, "3e+38"},
      {0.0F, "0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    append_float(out, value);
    EXPECT_EQ(out, text) << value;
  }
}

// The Writer has to track nesting so that each value after the first in a container gets a comma
// and each key a colon. This chain also covers an empty object and an empty array, raw text
// spliced in as it is, and the largest uint64.
TEST(JsonWriter, PlacesCommasAndColonsInNestedValues) {
  std::string out;
  Writer w(out);
  w.begin_object()
      .key("a")
      .string("x\"y")
      .key("empty")
      .begin_object()
      .end_object()
      .key("list")
      .begin_array()
      .number(1)
      .null()
      .boolean(false)
      .begin_object()
      .key("k")
      .number(std::uint64_t{18446744073709551615U})
      .end_object()
      .begin_array()
      .end_array()
      .end_array()
      .key("raw")
      .raw(R"({"made":"elsewhere"})")
      .key("n")
      .number(-7)
      .end_object();
  // ordered_json keeps insertion order, so the expected keys come out in the same order the writer
  // emitted them.
  ordered_json expected = {
      {"a", "x\"y"},
      {"empty", ordered_json::object()},
      {"list", {1, nullptr, false, {{"k", 18446744073709551615U}}, ordered_json::array()}},
      {"raw", {{"made", "elsewhere"}}},
      {"n", -7}};
  EXPECT_EQ(out, to_json_text(expected));
}

}  // namespace
}  // namespace framework::json_writer
