// The strict request reader: its texts for each kind of problem.
#include <gtest/gtest.h>

#include "framework/reader.h"

namespace framework::reader {
namespace {

using nlohmann::json;

struct Auth {
  std::string method;
  std::string url;
  std::optional<std::string> body_hash;
  bool sign_in = false;
};
const Record<Auth> kAuth{"SessionAuthRequest",
                         {required("method", &Auth::method), required("url", &Auth::url),
                          optional("bodyHash", &Auth::body_hash), defaulted("signIn", &Auth::sign_in)}};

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
  for (const auto& c : cases) {
    auto r = kAuth.read(c.value);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().message, c.message) << c.value;
  }
}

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
  EXPECT_EQ(one_of({"a", "b"}), "`a` or `b`");
}

}  // namespace
}  // namespace framework::reader
