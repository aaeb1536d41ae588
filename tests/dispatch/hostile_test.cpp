// Bodies a hostile page may send, through the in-process bridge of the real app: none of them ends the
// process, each gets its own answer, and the app answers the next call every time.
#include <gtest/gtest.h>

#include <string>

#include "framework/json_text.h"
#include "framework/testing/app.h"
#include "shell_app.h"

namespace {

using framework::testing::CallOptions;
using framework::testing::TestApp;
using nlohmann::json;

// Deepest nesting the parser reads, counting the outermost bracket as one level: the tests below
// expect arrays(BOUND) to be read and arrays(BOUND + 1) to be refused as too deep.
constexpr std::size_t BOUND = framework::json_text::MAX_DEPTH;

// `levels` arrays nested in one another.
std::string arrays(std::size_t levels) {
  // For example, arrays(3) gives "[[[]]]", which is three levels deep.
  return std::string(levels, '[') + std::string(levels, ']');
}
// `levels` objects nested in one another under the key "a".
std::string objects(std::size_t levels) {
  // Opens levels - 1 objects that each hold the key "a", puts an empty object innermost and closes
  // the rest; objects(3) gives {"a":{"a":{}}}, three levels.
  std::string text;
  for (std::size_t i = 1; i < levels; ++i) text += R"({"a":)";
  text += "{}";
  text += std::string(levels - 1, '}');
  return text;
}

// A serialized request with only method and url set; the cases below wrap it under "request" and
// vary only its url.
std::string auth_request(const std::string& url) {
  return json{{"method", "GET"}, {"url", url}}.dump();
}

// Each expected text is the JSON the call rejects with, so the two plain refusals are quoted JSON
// strings rather than bare messages.
const std::string TOO_DEEP = R"("the call's body is nested too deeply")";
const std::string NOT_JSON = R"("the call's body is not valid JSON")";
const std::string FOREIGN =
    R"({"code":"origin_not_allowed","message":"proofs are made for Wexo's server only"})";
// The refusal for a request that is an array, as the arrays cases at the bound produce;
// MAP_REQUEST is the one for the objects cases, whose only key a is unknown.
const std::string SEQUENCE_REQUEST =
    R"({"code":"invalid_request","message":"app_session_auth: invalid type: sequence, expected a string"})";
const std::string MAP_REQUEST =
    R"({"code":"invalid_request","message":"app_session_auth: unknown field `a`, expected one of `method`, )"
    R"(`url`, `bodyHash`, `headersHash`, `signIn`"})";

// Cases at the bound are read and then fail on the command's own checks, while cases one level
// past it fail as TOO_DEEP. This holds even when the deep value sits under an extra key the
// command never reads, so depth is judged on the whole body.
TEST(HostileBodies, EachGetsItsOwnAnswerAndTheAppAnswersTheNextCall) {
  auto made = wexo_test::shell_app();
  ASSERT_TRUE(made) << made.error().message;
  TestApp& app = **made;
  // A blob: url on an otherwise well-formed request, refused by origin (FOREIGN); the unused-key
  // cases pair it with deep values, so the answer shows whether depth or origin was checked.
  const std::string blob =
      auth_request("blob:https://chat.wexo.example/0b5e1d7a-4d3c-4f0e-9a49-2c1f1f4e3a11");

  // One hostile call: its body goes to the command as raw text, with type as the content-type
  // header. The content-type cases show the header is matched regardless of case, surrounding
  // spaces or a charset parameter.
  struct Case {
    const char* name;
    std::string command;
    std::string body;
    std::string answer;  // the rejection's text
    std::string type = "application/json";
  };
  // The payload object is the first level, so a request of BOUND - 1 levels sits exactly at the bound.
  const Case cases[] = {
      {"arrays at the bound, used key", "app_session_auth", R"({"request":)" + arrays(BOUND - 1) + "}",
       SEQUENCE_REQUEST},
      {"arrays past the bound, used key", "app_session_auth", R"({"request":)" + arrays(BOUND) + "}",
       TOO_DEEP},
      {"objects at the bound, used key", "app_session_auth", R"({"request":)" + objects(BOUND - 1) + "}",
       MAP_REQUEST},
      {"objects past the bound, used key", "app_session_auth", R"({"request":)" + objects(BOUND) + "}",
       TOO_DEEP},
      {"arrays at the bound, unused key", "app_session_auth",
       R"({"request":)" + blob + R"(,"extra":)" + arrays(BOUND - 1) + "}", FOREIGN},
      {"objects past the bound, unused key", "app_session_auth",
       R"({"request":)" + blob + R"(,"extra":)" + objects(BOUND) + "}", TOO_DEEP},
      {"35,000 levels, used key", "app_session_auth", R"({"request":)" + arrays(35000) + "}", TOO_DEEP},
      {"35,000 levels beside a well-formed token", "app_session_store",
       R"({"request":{"token":")" + std::string(43, 'A') + R"("},"extra":)" + arrays(35000) + "}", TOO_DEEP},
      {"brackets inside texts do not count", "app_session_auth",
       R"({"request":{"method":"GET","url":"blob:https://chat.wexo.example/)" + std::string(BOUND * 2, '[') +
           R"("}})",
       FOREIGN},
      {"NUL then garbage", "plugin:event|listen",
       std::string(R"({"event":"a","handler":1})") + '\0' + "garbage", NOT_JSON},
      {"NUL bytes after the value", "app_session_auth", R"({"request":)" + blob + "}" + std::string(3, '\0'),
       NOT_JSON},
      {"byte-order mark", "app_session_auth",
       "\xEF\xBB\xBF"
       R"({"request":)" +
           blob + "}",
       NOT_JSON},
      {"upper-case content type", "app_session_auth", R"({"request":)" + blob + "}", FOREIGN,
       "APPLICATION/JSON"},
      {"content type with a parameter", "app_session_auth", R"({"request":)" + blob + "}", FOREIGN,
       " Application/Json ; charset=utf-8"},
      {"blob: target", "app_session_auth", R"({"request":)" + blob + "}", FOREIGN},
      {"blob: target of the bare origin", "app_session_auth",
       R"({"request":)" + auth_request("blob:https://chat.wexo.example/") + "}", FOREIGN},
      {"http target", "app_session_auth", R"({"request":)" + auth_request("http://chat.wexo.example/a") + "}",
       FOREIGN},
      {"wss target", "app_session_auth", R"({"request":)" + auth_request("wss://chat.wexo.example/a") + "}",
       FOREIGN},
      {"data: target", "app_session_auth", R"({"request":)" + auth_request("data:text/plain,x") + "}",
       FOREIGN},
  };
  // Every case must fail with exactly its text; the NUL, trailing-garbage and byte-order-mark
  // cases all land on NOT_JSON, because only one value followed by white space is read.
  for (const auto& c : cases) {
    CallOptions options;
    options.body = c.body;
    options.headers.push_back({"content-type", c.type});
    // No arguments object is passed, so the command sees only options.body.
    const auto answer = app.call(c.command, nullptr, options);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.text, c.answer) << c.name;
    // A harmless command after each case must still answer {"scale":1}; ASSERT stops the loop at
    // the first case after which the app no longer answers.
    const auto next = app.call("window_zoom");
    ASSERT_TRUE(next.ok) << "after " << c.name;
    EXPECT_EQ(next.value(), json({{"scale", 1}})) << "after " << c.name;
  }
}

// Trailing white space is accepted. Anything else after the value, such as a second value or a NUL
// byte, is refused as NotJson, as are a leading byte-order mark and empty text; brackets inside
// strings add no depth.
TEST(JsonText, OneValueFollowedOnlyByWhiteSpace) {
  using framework::json_text::Keys;
  using framework::json_text::parse;
  using framework::json_text::Refusal;
  struct Case {
    std::string text;
    std::optional<Refusal> refusal;  // nullopt: read
    // AnyRepeat reads an object with a repeated key. Unique refuses a key repeated within one
    // object, but allows the same key in sibling or nested objects, even after an inner object has
    // closed.
    Keys keys = Keys::AnyRepeat;
  };
  const Case cases[] = {
      {R"({"a":[1,"]]]"]} )"
       "\t\r\n",
       std::nullopt},
      {arrays(BOUND), std::nullopt},
      {arrays(BOUND + 1), Refusal::TooDeep},
      {R"(["\"[[[["])", std::nullopt},
      {"{} x", Refusal::NotJson},
      {"{}{}", Refusal::NotJson},
      {std::string("{}\0", 3), Refusal::NotJson},
      {std::string("{\"a\":\"b\0\"}", 10), Refusal::NotJson},
      {"\xEF\xBB\xBF{}", Refusal::NotJson},
      {"", Refusal::NotJson},
      {R"({"a":1,"a":2})", std::nullopt},
      {R"({"a":1,"a":2})", Refusal::DuplicateKey, Keys::Unique},
      {R"({"a":{"b":1},"b":{"b":2}})", std::nullopt, Keys::Unique},
      {R"([{"a":1},{"a":2},{"a":{"a":3}}])", std::nullopt, Keys::Unique},
      {R"({"a":{"b":1,"b":2}})", Refusal::DuplicateKey, Keys::Unique},
      {R"([{"a":1},{"b":1,"b":2}])", Refusal::DuplicateKey, Keys::Unique},
      // The outer object's keys are still known after an inner one closed.
      {R"({"a":{"x":1},"b":[{"x":1}],"a":2})", Refusal::DuplicateKey, Keys::Unique},
      {R"({"a":1,"a":2)", Refusal::NotJson, Keys::Unique},
      {R"({"a":1} x)", Refusal::NotJson, Keys::Unique},
      {"", Refusal::NotJson, Keys::Unique},
  };
  for (const auto& c : cases) {
    auto read = parse(c.text, c.keys);
    if (!c.refusal) {
      // Messages show only the first 40 characters, since some texts are BOUND levels of brackets.
      EXPECT_TRUE(read) << c.text.substr(0, 40);
      // Either way of reading builds the same value.
      if (read) {
        // Comparing with nlohmann's own parse also pins the repeated-key case: both readers must
        // keep the same value for "a".
        EXPECT_EQ(*read, nlohmann::json::parse(c.text)) << c.text.substr(0, 40);
      }
    } else {
      // ASSERT rather than EXPECT, so that error() is taken only when parse failed.
      ASSERT_FALSE(read) << c.text.substr(0, 40);
      EXPECT_EQ(read.error(), *c.refusal) << c.text.substr(0, 40);
    }
  }
}

// parse_split hands each element of the chosen array to the handler as it is read, and leaves that
// array empty in the returned value; only arrays directly inside the top value are chosen.
TEST(JsonText, AnArrayInsideTheTopValueIsHandedOverElementByElement) {
  using framework::json_text::Keys;
  using framework::json_text::parse_split;
  using framework::json_text::Refusal;
  using framework::json_text::TopPlace;
  using nlohmann::json;
  struct Case {
    std::string text;
    std::optional<Refusal> refusal;  // nullopt: read
    std::string rest;                // the value without the elements handed over
    std::vector<json> elements;
  };
  // Chooses the top object's member "list" or the second element of a top array; in
  // [[0],[1,[2]],[3]] that hands over 1 and [2] and leaves [[0],[],[3]].
  const auto pick = [](const TopPlace& place) { return place.in_object ? place.key == "list" : place.index == 1; };
  const Case cases[] = {
      {R"({"a":1,"list":[{"x":[1]},2,[3,{"y":4}],"s",null],"b":[5]})", std::nullopt,
       R"({"a":1,"b":[5],"list":[]})",
       {json{{"x", {1}}}, 2, json{3, {{"y", 4}}}, "s", nullptr}},
      {R"([[0],[1,[2]],[3]])", std::nullopt, R"([[0],[],[3]])", {1, json{2}}},
      {R"({"list":[]})", std::nullopt, R"({"list":[]})", {}},
      // Only an array directly inside the top value.
      {R"({"other":{"list":[1]}})", std::nullopt, R"({"other":{"list":[1]}})", {}},
      {R"([{"list":[1]},{"list":[2]}])", std::nullopt, R"([{"list":[1]},{"list":[2]}])", {}},
      {R"({"list":[{"k":1,"k":2}]})", Refusal::DuplicateKey, "", {json{{"k", 2}}}},
      {R"({"list":[{"k":1}],"list":[]})", Refusal::DuplicateKey, "", {json{{"k", 1}}}},
      {R"({"list":[1,2)", Refusal::NotJson, "", {1, 2}},
      {R"({"list":[)" + std::string(framework::json_text::MAX_DEPTH, '[') + "]", Refusal::TooDeep, "", {}},
      // The handler stops at the element it refuses.
      {R"({"list":[1,"stop",3]})", Refusal::Refused, "", {1, "stop"}},
  };
  for (const auto& c : cases) {
    std::vector<json> seen;
    // Returning false from the handler stops reading with Refused; "stop" is recorded first, so 3
    // is never seen.
    auto read = parse_split(c.text, Keys::Unique, pick, [&](json&& element) {
      seen.push_back(element);
      return element != "stop";
    });
    // Checked on refusals too: elements handed over before a later error, such as 1 and 2 of an
    // unclosed list, have already reached the handler.
    EXPECT_EQ(seen, c.elements) << c.text.substr(0, 60);
    if (!c.refusal) {
      ASSERT_TRUE(read) << c.text.substr(0, 60);
      // dump() writes object keys in sorted order, which is why the expected rest lists "list"
      // after "b".
      EXPECT_EQ(read->dump(), c.rest);
    } else {
      ASSERT_FALSE(read) << c.text.substr(0, 60);
      EXPECT_EQ(read.error(), *c.refusal) << c.text.substr(0, 60);
    }
  }
}

}  // namespace
