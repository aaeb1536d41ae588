// The strict request reader: its texts for each kind of problem.
#include <gtest/gtest.h>

#include "framework/reader.h"

namespace framework::reader {
namespace {

using nlohmann::json;

// The order of the fields here gives the array positions (method, url, bodyHash, signIn) and the
// order the names appear in in the unknown-field message.
struct Auth {
  std::string method;
  std::string url;
  std::optional<std::string> body_hash;
  bool sign_in = false;
};
// A required field is an error when absent. An optional one stays empty when absent or null. A
// defaulted one keeps the member's initial value when absent but refuses null, as the signIn case
// shows.
const Record<Auth> kAuth{"SessionAuthRequest",
                         {required("method", &Auth::method), required("url", &Auth::url),
                          optional("bodyHash", &Auth::body_hash), defaulted("signIn", &Auth::sign_in)}};

// Type errors read "invalid type: <what was found>, expected <what was wanted>". With only url
// given, the message names method, the first missing required field in declaration order. In the
// "zzz" case, "method" sorts before "zzz", so its type error comes out ahead of the unknown field.
TEST(Reader, ReportsEachProblemWithItsText) {
  struct Case {
    json value;
    std::string message;
  };
  const Case cases[] = {
      {json::object(), "missing field `method`"},
      {{{"url", "u"}}, "missing field `method`"},
      {{{"method", "GET"}}, "missing field `url`"},
      {{{"method", "GET"}, {"url", "u"}, {"x", 1}},
       "unknown field `x`, expected one of `method`, `url`, `bodyHash`, `signIn`"},
      {{{"method", nullptr}, {"url", "u"}}, "invalid type: null, expected a string"},
      {{{"method", "GET"}, {"url", "u"}, {"bodyHash", 1}}, "invalid type: integer `1`, expected a string"},
      {{{"method", "GET"}, {"url", "u"}, {"signIn", nullptr}}, "invalid type: null, expected a boolean"},
      {{{"method", 2.5}, {"url", "u"}}, "invalid type: floating point `2.5`, expected a string"},
      {{{"method", 2.0}, {"url", "u"}}, "invalid type: floating point `2.0`, expected a string"},
      {{{"method", true}, {"url", "u"}}, "invalid type: boolean `true`, expected a string"},
      {{{"method", json::array()}, {"url", "u"}}, "invalid type: sequence, expected a string"},
      {{{"method", json::object()}, {"url", "u"}}, "invalid type: map, expected a string"},
      // Keys are looked at in ascending byte order: "bodyHash" before "method".
      {{{"method", 1}, {"bodyHash", 1}, {"url", "u"}}, "invalid type: integer `1`, expected a string"},
      {{{"zzz", 1}, {"method", 1}}, "invalid type: integer `1`, expected a string"},
      {5, "invalid type: integer `5`, expected struct SessionAuthRequest"},
      {"a\"b\n", "invalid type: string \"a\\\"b\\n\", expected struct SessionAuthRequest"},
      {nullptr, "invalid type: null, expected struct SessionAuthRequest"},
      {json::array({"GET"}), "invalid length 1, expected struct SessionAuthRequest with 4 elements"},
      {json::array({"GET", "u", nullptr, false, 1}), "invalid length 5, expected fewer elements in array"},
  };
  // ASSERT_FALSE ends the test at the first case that reads when it should not.
  for (const auto& c : cases) {
    auto r = kAuth.read(c.value);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().message, c.message) << c.value;
  }
}

// Floats are shown with the shortest digits that read back to the same double: plain decimals from 1e-5 up
// to below 1e16, exponent form outside.
TEST(Reader, DescribesFloatsInShortestRoundTripForm) {
  struct Case {
    double value;
    std::string shown;
  };
  // In plain form, a whole value gets ".0" (1e15 gives "1000000000000000.0"). In exponent form,
  // the exponent has no "+" and no padding ("1e16", "1e-6"), unlike the writer's "1e-07".
  const Case cases[] = {
      {1e23, "1e23"},  // the nearest double is 99999999999999991611392
      {1e16, "1e16"},
      {9007199254740993.0, "9007199254740992.0"},  // 2^53 + 1 reads as 2^53
      {1e15, "1000000000000000.0"},
      {123456789012345678.0, "1.2345678901234568e17"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {0.00001, "0.00001"},
      {0.0001234, "0.0001234"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},  // the smallest subnormal
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-7.0, "-7.0"},
  };
  // Each value is put in "method", which wants a string, so the float appears in the type error.
  for (const auto& c : cases) {
    const json value = {{"method", c.value}, {"url", "u"}};
    auto r = kAuth.read(value);
    ASSERT_FALSE(r) << c.shown;
    EXPECT_EQ(r.error().message, "invalid type: floating point `" + c.shown + "`, expected a string");
  }
  // The u32 reader describes a float the same way in its error.
  EXPECT_EQ(read_u32(json(1e23)).error().message, "invalid type: floating point `1e23`, expected u32");
  // "1E+2" parses as a floating point value, not an integer, so it is described as 100.0.
  EXPECT_EQ(describe(json::parse("1E+2")), "floating point `100.0`");
}

// A string is shown quoted: the five short backslash forms, \0, \u{..} for the other controls and DEL, and
// every other byte as it is (JSON's \b and \f are not used).
TEST(Reader, DescribesStringsQuoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\n\nr\rt\t", R"("q\"b\\n\nr\rt\t")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\b\f\x01\x1f\x7f", R"("\u{8}\u{c}\u{1}\u{1f}\u{7f}")"},
      {"\xc3\xa9 ~", "\"\xc3\xa9 ~\""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(describe(json(text)), "string " + shown) << shown;
}

// A null bodyHash reads as empty, and an absent signIn keeps false. The array form fills the
// fields by position.
TEST(Reader, ReadsObjectsAndArrays) {
  auto a = kAuth.read({{"method", "GET"}, {"url", "u"}, {"bodyHash", nullptr}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->method, "GET");
  EXPECT_FALSE(a->body_hash);
  EXPECT_FALSE(a->sign_in);
  auto b = kAuth.read(json::array({"POST", "v", "h", true}));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body_hash, "h");
  EXPECT_TRUE(b->sign_in);
}

// Beyond the range, or negative, an integer gives "invalid value", while any float, even 1.0,
// gives "invalid type". read_variant takes a bare string or a one-key object whose key names the
// variant, and returns its index: "dark" gives 1, {"light":null} gives 0.
TEST(Reader, NumbersAndVariants) {
  EXPECT_EQ(read_u32(json(4294967295u)).value(), 4294967295u);
  EXPECT_EQ(read_u32(json(4294967296u)).error().message, "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_u32(json(-1)).error().message, "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_u32(json(1.0)).error().message, "invalid type: floating point `1.0`, expected u32");
  EXPECT_EQ(read_i64(json(-5)).value(), -5);
  EXPECT_EQ(read_variant(json("dark"), {"light", "dark"}).value(), 1u);
  EXPECT_EQ(read_variant(json({{"light", nullptr}}), {"light", "dark"}).value(), 0u);
  EXPECT_EQ(read_variant(json("copy"), {"list", "stat", "move"}).error().message,
            "unknown variant `copy`, expected one of `list`, `stat`, `move`");
  EXPECT_EQ(read_variant(json(1), {"a"}).error().message,
            "invalid type: integer `1`, expected variant identifier");
  // With two names, one_of joins them with "or".
  EXPECT_EQ(one_of({"a", "b"}), "`a` or `b`");
}

// JSON text "-0" is the integer zero: every unsigned reader takes it as "0", while a negative value or a
// float zero stays refused.
TEST(Reader, MinusZeroIsZeroForEveryUnsignedReader) {
  // Counts reaches an unsigned reader each way a record can: required, defaulted, optional at both
  // widths, and as a vector element. The initial 7s show whenever a default is kept.
  struct Counts {
    std::uint32_t count = 7;
    std::uint64_t size = 7;
    std::optional<std::uint64_t> timeout;
    std::optional<std::uint32_t> limit;
    std::vector<std::uint32_t> list;
  };
  const Record<Counts> counts{"Counts",
                              {required("count", &Counts::count), defaulted("size", &Counts::size),
                               optional("timeout", &Counts::timeout), optional("limit", &Counts::limit),
                               defaulted("list", &Counts::list)}};
  struct Case {
    std::string text;
    std::string outcome;  // "0", or the message
  };
  // An outcome of "0" means the value reads as zero; anything else is the expected u32 message.
  const Case cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"-0e0", "invalid type: floating point `-0.0`, expected u32"},
      {"-0.0", "invalid type: floating point `-0.0`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u32"},
  };
  for (const auto& c : cases) {
    const json value = json::parse(c.text);
    auto as_u32 = read_u32(value);
    auto as_u64 = read_u64(value);
    if (c.outcome == "0") {
      EXPECT_EQ(as_u32.value(), 0u) << c.text;
      EXPECT_EQ(as_u64.value(), 0u) << c.text;
    } else {
      EXPECT_EQ(as_u32.error().message, c.outcome) << c.text;
      // The u64 message is the u32 one with its last three characters, "u32", swapped for "u64".
      EXPECT_EQ(as_u64.error().message, c.outcome.substr(0, c.outcome.size() - 3) + "u64") << c.text;
    }
    // Every field gets the same value. The list is [1, value], so back() is the element under
    // test.
    const json fields = json::parse(R"({"count":)" + c.text + R"(,"size":)" + c.text + R"(,"timeout":)" +
                                    c.text + R"(,"limit":)" + c.text + R"(,"list":[1,)" + c.text + "]}");
    const json array =
        json::parse("[" + c.text + "," + c.text + "," + c.text + "," + c.text + ",[" + c.text + "]]");
    // The object form and the array form must succeed or fail together.
    for (const auto& form : {fields, array}) {
      auto read = counts.read(form);
      if (c.outcome == "0") {
        ASSERT_TRUE(read) << form << ": " << read.error().message;
        EXPECT_EQ(read->count, 0u);
        EXPECT_EQ(read->size, 0u);
        EXPECT_EQ(read->timeout, 0u);
        EXPECT_EQ(read->limit, 0u);
        EXPECT_EQ(read->list.back(), 0u);
      } else {
        // Only the failure is checked here, not its message.
        EXPECT_FALSE(read) << form;
      }
    }
  }
}

}  // namespace
}  // namespace framework::reader
