// JSON text of replies, events and channel messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "framework/ipc.h"
#include "framework/wipe.h"

namespace framework {
namespace {

using nlohmann::json;

TEST(Encoding, WritesCompactJsonWithTheRequiredForms) {
  struct Case {
    json value;
    std::string text;
  };
  const Case cases[] = {
      {json("tab\there\b\f\r"), R"("tab\there\b\f\r")"},
      {json(std::string("\x00\x1f\x7f", 3)), "\"\\u0000\\u001f\x7f\""},
      {json("\xe2\x80\xa6 \xf0\x9f\x98\x80"), "\"\xe2\x80\xa6 \xf0\x9f\x98\x80\""},
      {json(std::string("bad \xff byte")), "\"bad \xef\xbf\xbd byte\""},
      {json(0.1), "0.1"},
      {json(1.0 / 3.0), "0.3333333333333333"},
      {json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {json(-std::numeric_limits<double>::infinity()), "null"},
      {json(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {json{{"b", 1}, {"a", {1, 2}}}, R"({"a":[1,2],"b":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.value), c.text);
  nlohmann::ordered_json ordered;
  ordered["code"] = "x";
  ordered["message"] = "y";
  EXPECT_EQ(to_json_text(ordered), R"({"code":"x","message":"y"})");
}

// wipe must overwrite the bytes in place and only then empty the string: `buffer` keeps the old
// data pointer, and the 100 bytes read through it afterwards must all be zero.
TEST(Encoding, WipingZeroesTheWholeBuffer) {
  std::string text(100, 's');
  const char* buffer = text.data();
  wipe(text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(std::string(buffer, 100), std::string(100, '\0'));

  // wipe_strings walks nested values, so the string inside "list" is emptied as well as "token",
  // while the number keeps its value.
  nlohmann::json request = {{"token", std::string(60, 't')}, {"list", {std::string(40, 'u')}}, {"n", 1}};
  // The pointer is taken before the wipe so that the old storage of the token can be checked for
  // zeros afterwards.
  const char* token = request["token"].get_ref<const std::string&>().data();
  wipe_strings(request);
  EXPECT_EQ(request, json::parse(R"({"token":"","list":[""],"n":1})"));
  EXPECT_EQ(std::string(token, 60), std::string(60, '\0'));
}

// Copies of a Responder share one answer: the reject through the copy is the one delivered, and
// the later resolve on the original is dropped, so the callback runs exactly once. The rejected
// text reaches the callback as a JSON string, hence the quotes in "err \"first\"".
TEST(Encoding, ResponderAnswersOnce) {
  int answers = 0;
  std::string last;
  Responder r([&](bool ok, Reply reply) {
    ++answers;
    last = (ok ? "ok " : "err ") + reply.text();
  });
  Responder copy = r;
  copy.reject_text("first");
  r.resolve(Reply::null());
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(last, "err \"first\"");
}

}  // namespace
}  // namespace framework
