// The dispatcher and the bridge in process: argument sources, modes, replies, rejections, access list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <string_view>
#include <thread>

#include "context.h"
#include "core/local_files/mod.h"
#include "core/updates.h"
#include "core/zoom.h"
#include "dispatch.h"
#include "framework/commands.h"
#include "framework/testing/app.h"
#include "startup.h"

namespace wexo_desktop {
namespace {

using framework::testing::CallOptions;
using framework::testing::TestApp;
using nlohmann::json;

// Request type read by the framework's reader from record(). name is required and count falls back
// to 1. The field list also supplies the texts "missing field `name`" and "expected `name` or
// `count`".
struct TestRequest {
  std::string name;
  std::uint32_t count = 1;

  static const framework::reader::Record<TestRequest>& record() {
    // A function-local static, so the record is built once and every parse shares it.
    static const framework::reader::Record<TestRequest> kRecord{
        "TestRequest",
        {framework::reader::required("name", &TestRequest::name),
         framework::reader::defaulted("count", &TestRequest::count)}};
    return kRecord;
  }
};

// Counts entries that actually ran. SetUp resets it, and rejection tests expect 0 to show that no
// command ran for a refused call.
std::atomic<int> calls{0};

// Two slow calls meet here: each waits until both have arrived, so they finish only if they run side by side.
struct Meeting {
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  // Each caller raises arrived and wakes the other. With a first and b second, a waits at 1, and
  // b's 2 releases both as true. A lone caller gets false after 10 seconds.
  bool meet() {
    std::unique_lock lock(mutex);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= 2; });
  }
} meeting;

// Adds chat only when it holds a value, so a null chat and an absent one give the same reply.
json echo(const framework::WindowPtr& window, const std::optional<std::string>& chat) {
  ++calls;
  json out = {{"window", window->label()}};
  if (chat) out["chat"] = *chat;
  return out;
}
// RawRequest hands the request value over as unchecked JSON, which the reply echoes back.
json echo_sync(framework::WindowPtr window, RawRequest request, Chat chat) {
  json out = echo(window, chat.id);
  out["request"] = std::move(request.value);
  return out;
}
json echo_typed(framework::WindowPtr window, TestRequest request, Chat chat) {
  json out = echo(window, chat.id);
  out["typed"] = {{"name", request.name}, {"count", request.count}};
  return out;
}
json echo_kind(framework::WindowPtr window, Kind kind) {
  json out = echo(window, std::nullopt);
  out["kind"] = kind.text;
  return out;
}
// The Managed parameters are looked up by type and label. The reply is true only when the app
// pointer and all three states are present.
json echo_states(framework::AppPtr app, Managed<core::local_files::LocalFolders, "state"> state,
                 Managed<core::updates::PendingUpdate, "pending"> pending,
                 Managed<core::zoom::Zoom, "zoom"> zoom) {
  ++calls;
  return {{"states", app && state.state && pending.state && zoom.state}};
}
framework::Result<json> meet(framework::WindowPtr) {
  // A meet that times out alone fails with the error "alone" instead of "met".
  if (!meeting.meet()) return framework::fail(framework::Error("alone"));
  return json("met");
}
framework::Reply raw_reverse(framework::WindowPtr, RawBody body) {
  framework::Bytes b(body.bytes.rbegin(), body.bytes.rend());
  const std::string* name = framework::find_header(body.headers, "x-wexo-file-name");
  if (name) b.insert(b.end(), name->begin(), name->end());
  return framework::Reply::raw(std::move(b));
}
// Takes the body whole. value holds Bytes for a raw body and json otherwise, and cut tells whether
// the body passed its limit.
json whole_body(Body body) {
  json out = {{"cut", body.cut}};
  if (const auto* bytes = std::get_if<framework::Bytes>(&body.value)) out["raw"] = bytes->size();
  if (const auto* value = std::get_if<json>(&body.value)) out["json"] = *value;
  return out;
}
// Sends three messages in order on the page's channel, then answers null.
framework::Reply channel_three(framework::WindowPtr, framework::Channel channel) {
  for (int i = 0; i < 3; ++i) channel.send(json{{"n", i}});
  return framework::Reply::null();
}
// A NativeError keeps its code. The reply text is the object {"code":"busy","message":...}, not a
// plain string.
wexo_desktop_native::NativeResult<framework::Reply> native_failure(framework::WindowPtr) {
  return framework::fail(wexo_desktop_native::NativeError::make(wexo_desktop_native::ErrorCode::busy,
                                                                "a recording is going on"));
}
framework::Reply throws() {
  throw std::runtime_error("boom");
}
// secret() marks the reply while its text stays the same JSON.
framework::Reply secret_echo(framework::WindowPtr, SecretRequest request) {
  return framework::Reply::json(json{{"seen", request.value}}).secret();
}
// ordered_json keeps insertion order, so the expected text lists keys in this order. The string
// mixes characters that need escaping with a two-byte é. NaN and infinity must become null, and
// 2^64-1 must survive exactly.
nlohmann::ordered_json values() {
  nlohmann::ordered_json v;
  v["text"] = "q\"b\\c\n\x01\x1f é";
  v["nan"] = std::nan("");
  v["inf"] = HUGE_VAL;
  v["tenth"] = 0.1;
  v["neg"] = -34018;
  v["big"] = std::uint64_t{18446744073709551615u};
  return v;
}

// Both meet rows use one function under two names so that two calls can be in flight at once.
// test_small_body is limited to 8 bytes of JSON and 4 raw bytes.
constexpr Command kRows[] = {
    command<echo_sync>("test_echo_sync", Mode::Sync),
    command<echo_typed>("test_typed_req", Mode::Async),
    command<echo_kind>("test_kind_arg", Mode::Async),
    command<echo_states>("test_states_arg", Mode::Async),
    command<meet>("test_meet_a", Mode::Async),
    command<meet>("test_meet_b", Mode::Async),
    command<raw_reverse>("test_raw_body", Mode::Async),
    command<whole_body>("test_whole_body", Mode::Async),
    command<whole_body>("test_small_body", Mode::Async, {.json = 8, .raw = 4}),
    command<channel_three>("test_channel", Mode::Async),
    command<native_failure>("test_native_err", Mode::Async),
    command<throws>("test_throws", Mode::Sync),
    command<secret_echo>("test_secret", Mode::Async),
    command<values>("test_values", Mode::Sync),
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static so the capture-less handler and limit lambdas can reach it, and so one table serves
    // every test.
    static const Dispatcher dispatcher({std::span<const Command>(kRows)});
    auto context = generated_context();
    for (const auto& row : kRows) context.access.commands.emplace_back(row.name);
    // Allowing a name with no row lets the "not found" case reach dispatch instead of being
    // refused by the access list.
    context.access.commands.emplace_back("test_not_a_row");
    framework::Builder builder;
    configure(builder, context);
    // The test table answers first. A call it does not take falls through to the app's own
    // handler.
    builder.invoke_handler([](framework::Invoke& call) { return dispatcher(call) || invoke_handler(call); });
    builder.body_limits([](std::string_view name) {
      // Names starting with test_ use the test rows' limits; all others use the app's.
      return name.starts_with("test_") ? dispatcher.body_limits(name) : body_limits(name);
    });
    auto made = TestApp::create(builder, std::move(context));
    ASSERT_TRUE(made) << made.error().message;
    app = std::move(*made);
    // Reset after the app is created so each test counts from zero.
    calls = 0;
  }
  std::unique_ptr<TestApp> app;
};

TEST_F(DispatchTest, ArgumentSourcesFailWithTheFrameworkTexts) {
  struct Case {
    const char* command;
    json payload;
    std::string rejection;
  };
  // Each rejection text must match exactly. The cases cover missing keys, wrong types, unknown and
  // missing fields, out-of-range integers, a bad channel, a missing raw body, an allowed name with
  // no row, and framework plugin commands.
  const Case cases[] = {
      {"test_echo_sync", json::object(), "command test_echo_sync missing required key request"},
      {"test_typed_req", {{"chat", "c"}}, "command test_typed_req missing required key request"},
      {"test_typed_req",
       {{"request", 5}},
       "invalid args `request` for command `test_typed_req`: invalid type: integer `5`, expected struct "
       "TestRequest"},
      {"test_typed_req",
       {{"request", {{"name", "n"}, {"extra", 1}}}},
       "invalid args `request` for command `test_typed_req`: unknown field `extra`, expected `name` or "
       "`count`"},
      {"test_typed_req",
       {{"request", {{"count", 1}}}},
       "invalid args `request` for command `test_typed_req`: missing field `name`"},
      {"test_typed_req",
       {{"request", {{"name", "n"}, {"count", -1}}}},
       "invalid args `request` for command `test_typed_req`: invalid value: integer `-1`, expected u32"},
      {"test_echo_sync",
       {{"request", 1}, {"chat", 5}},
       "invalid args `chat` for command `test_echo_sync`: invalid type: integer `5`, expected a string"},
      {"test_kind_arg", json::object(), "command test_kind_arg missing required key kind"},
      {"test_kind_arg",
       {{"kind", true}},
       "invalid args `kind` for command `test_kind_arg`: invalid type: boolean `true`, expected a string"},
      {"test_channel",
       {{"onEvent", "nope"}},
       "invalid args `onEvent` for command `test_channel`: invalid channel value `\"nope\"`, expected a "
       "string in the `__CHANNEL__:ID` format"},
      {"test_raw_body", json::object(), "expected a raw request body"},
      {"test_not_a_row", json::object(), "Command test_not_a_row not found"},
      {"plugin:event|listen", {{"event", "x"}}, "command plugin:event|listen missing required key handler"},
      {"plugin:event|listen",
       {{"event", "x"}, {"handler", -1}},
       "invalid args `handler` for command `plugin:event|listen`: invalid value: integer `-1`, expected u64"},
      {"plugin:window|set_theme",
       {{"value", "blue"}},
       "invalid args `value` for command `plugin:window|set_theme`: unknown variant `blue`, expected `light` "
       "or `dark`"},
  };
  for (const auto& c : cases) {
    auto r = app->call(c.command, c.payload);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.value(), json(c.rejection)) << c.command << " " << c.payload;
  }
  // Every case above fails before its entry runs.
  EXPECT_EQ(calls, 0) << "no entry ran for a failed argument";
}

TEST_F(DispatchTest, ArgumentsArriveInOrderAndNullChatIsNoChat) {
  // The extra key is ignored and a null chat is treated as absent, so both calls produce identical
  // text.
  auto with_null = app->call("test_echo_sync", {{"request", {1, 2}}, {"chat", nullptr}, {"ignored", true}});
  auto without = app->call("test_echo_sync", {{"request", {1, 2}}});
  ASSERT_TRUE(with_null.ok) << with_null.text;
  EXPECT_EQ(with_null.text, without.text);
  EXPECT_EQ(with_null.value()["request"], json({1, 2}));
  EXPECT_FALSE(with_null.value().contains("chat"));

  // The array ["x",7] fills name then count in record order, as an object would.
  auto typed = app->call("test_typed_req", {{"request", {"x", 7}}, {"chat", "c-1"}});
  ASSERT_TRUE(typed.ok) << typed.text;
  EXPECT_EQ(typed.value()["typed"], json({{"count", 7}, {"name", "x"}}));
  EXPECT_EQ(typed.value()["chat"], "c-1");
  // Only names of test_ commands are compared, so calls here skips the assertion on the states
  // test.
  EXPECT_EQ(app->call("test_states_arg").value()["states"], true);
}

// A call whose task the system has no thread for is answered as not started, and its command never runs,
// not even once a thread frees up.
TEST(DispatchRefused, ACallWithoutAThreadIsRefusedAndNeverRuns) {
  static const Dispatcher dispatcher({std::span<const Command>(kRows)});
  auto context = generated_context();
  for (const auto& row : kRows) context.access.commands.emplace_back(row.name);
  std::atomic<bool> refuse{true};
  framework::Builder builder;
  configure(builder, context);
  builder.invoke_handler([](framework::Invoke& call) { return dispatcher(call) || invoke_handler(call); });
  builder.runtime(
      {.tasks = 4, .blocking = 4, .idle = std::chrono::seconds(10), .start_thread = [&](auto body) {
         if (refuse) return false;
         std::thread(std::move(body)).detach();
         return true;
       }});
  auto made = TestApp::create(builder, std::move(context));
  ASSERT_TRUE(made) << made.error().message;
  auto& app = *made;
  calls = 0;
  const json request = {{"request", {{"name", "n"}}}};
  auto refused = app->call("test_typed_req", request);
  EXPECT_FALSE(refused.ok);
  // The refusal names the command and says it could not start.
  EXPECT_EQ(refused.value(), json("the command test_typed_req could not start"));

  refuse = false;
  auto answered = app->call("test_typed_req", request);
  EXPECT_TRUE(answered.ok) << answered.text;
  // The pause gives a queued refused call time to run late. calls staying at 1 shows that it never
  // did.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls, 1);
}

TEST_F(DispatchTest, TwoSlowAsyncCallsRunSideBySide) {
  // Both calls are sent before either result is awaited. Run one after the other, the first meet
  // would time out alone.
  auto a = app->call_async("test_meet_a", json::object());
  auto b = app->call_async("test_meet_b", json::object());
  EXPECT_EQ(a.get().value(), json("met"));
  EXPECT_EQ(b.get().value(), json("met"));
}

TEST_F(DispatchTest, RepliesAndRejectionsKeepTheirEncoding) {
  auto values = app->call("test_values");
  ASSERT_TRUE(values.ok);
  EXPECT_EQ(values.text,
            "{\"text\":\"q\\\"b\\\\c\\n\\u0001\\u001f \xc3\xa9\",\"nan\":null,\"inf\":null,\"tenth\":0.1,"
            "\"neg\":-34018,\"big\":18446744073709551615}");

  auto native = app->call("test_native_err");
  EXPECT_FALSE(native.ok);
  EXPECT_EQ(native.text, R"({"code":"busy","message":"a recording is going on"})");

  auto secret = app->call("test_secret", {{"request", {{"token", "abc"}}}});
  EXPECT_TRUE(secret.secret);
  EXPECT_EQ(secret.text, R"({"seen":{"token":"abc"}})");
  // The secret flag belongs to the reply that asked for it, not to others.
  EXPECT_FALSE(values.secret);

  auto thrown = app->call("test_throws");
  EXPECT_FALSE(thrown.ok);
  // A thrown exception becomes a failed call with the exception's text after "the command failed:
  // ".
  EXPECT_EQ(thrown.value(), json("the command failed: boom"));

  CallOptions raw;
  raw.raw_body = framework::Bytes{1, 2, 3, 0, 255};
  raw.headers = {{"x-wexo-file-name", "a.txt"}};
  auto bytes = app->call("test_raw_body", nullptr, raw);
  ASSERT_TRUE(bytes.ok) << bytes.text;
  EXPECT_TRUE(bytes.raw);
  // The length 10 is given because the expected bytes contain a zero.
  EXPECT_EQ(bytes.text, std::string("\xff\0\3\2\1a.txt", 10));
}

TEST_F(DispatchTest, ChannelMessagesArriveInOrder) {
  // The channel id 42 comes from the "__CHANNEL__:42" value, and each message is tagged with it.
  auto r = app->call("test_channel", {{"onEvent", "__CHANNEL__:42"}});
  ASSERT_TRUE(r.ok) << r.text;
  auto messages = app->window("main")->messages();
  ASSERT_EQ(messages.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(messages[static_cast<std::size_t>(i)],
              json({{"kind", "channel"}, {"id", 42}, {"message", {{"n", i}}}}));
}

TEST_F(DispatchTest, MalformedBodiesAreRefused) {
  struct Case {
    std::string body;
    std::string rejection;
  };
  const Case cases[] = {
      {"", "the call's body is empty, expected a JSON object"},
      {"{\"request\": ", "the call's body is not valid JSON"},
      {"[1,2]", "the call's body is not a JSON object"},
      {"null", "the call's body is not a JSON object"},
      {std::string(framework::kSmallBody + 1, ' '), "the call's body is too large"},
  };
  for (const auto& c : cases) {
    CallOptions o;
    o.body = c.body;
    auto r = app->call("test_echo_sync", nullptr, o);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value(), json(c.rejection)) << c.body.substr(0, 20);
  }
  // None of the malformed bodies reached the command.
  EXPECT_EQ(calls, 0);
}

TEST_F(DispatchTest, OnlyACommandThatTakesTheBodyWholeAcceptsOneThatIsNoObject) {
  struct Case {
    std::string command, body;
    json answer;
    bool ok;
  };
  const Case cases[] = {
      {"test_whole_body", "[1,2]", {{"cut", false}, {"json", {1, 2}}}, true},
      {"test_whole_body", "\"hi\"", {{"cut", false}, {"json", "hi"}}, true},
      {"test_whole_body", "{\"a\":1}", {{"cut", false}, {"json", {{"a", 1}}}}, true},
      {"test_echo_sync", "[1,2]", "the call's body is not a JSON object", false},
      {"test_raw_body", "null", "the call's body is not a JSON object", false},
      {"plugin:app|version", "[1]", "the call's body is not a JSON object", false},
  };
  for (const auto& c : cases) {
    CallOptions o;
    o.body = c.body;
    auto r = app->call(c.command, nullptr, o);
    EXPECT_EQ(r.ok, c.ok) << c.command << " " << c.body;
    EXPECT_EQ(r.value(), c.answer) << c.command << " " << c.body;
  }
  // A raw body of five zero bytes arrives uncut as Bytes.
  EXPECT_EQ(app->call_raw("test_whole_body", framework::Bytes(5, 0)).value(),
            json({{"cut", false}, {"raw", 5}}));
}

// Each option set changes one thing from the default main-window call. look_alike differs only in
// its host, localhost.evil.
TEST_F(DispatchTest, AccessListAdmitsOnlyLocalPagesOfWindowMain) {
  struct Case {
    const char* name;
    CallOptions options;
  };
  CallOptions other_window;
  other_window.label = "second";
  CallOptions remote_page;
  remote_page.page_url = "https://chat.wexo.example/";
  CallOptions remote_frame;
  remote_frame.origin = "https://evil.example";
  CallOptions sandbox_frame;
  sandbox_frame.origin = "wexo-python://localhost";
  CallOptions null_frame;
  null_frame.origin = "null";
  CallOptions look_alike;
  look_alike.page_url = "wexo://localhost.evil/index.html";
  for (const auto& o : {other_window, remote_page, remote_frame, sandbox_frame, null_frame, look_alike}) {
    auto r = app->call("test_echo_sync", {{"request", 1}}, o);
    EXPECT_FALSE(r.ok) << o.label << " " << o.page_url.value_or("") << " " << o.origin.value_or("");
    // Every refusal of this kind answers with HTTP status 400.
    EXPECT_EQ(r.status, 400);
  }
  auto closing = app->call("plugin:window|close");
  // plugin:window|close is not on the allowed list, so the access check refuses it before
  // dispatch.
  EXPECT_EQ(closing.value(), json("plugin:window|close not allowed. Command not found"));
  EXPECT_EQ(calls, 0) << "a refused call reached the dispatcher";
  CallOptions app_page;
  app_page.page_url = "wexo://localhost/settings?x#y";
  EXPECT_TRUE(app->call("test_echo_sync", {{"request", 1}}, app_page).ok);
}

// The method, the command, the frame's origin and the page decide a refusal; the body is never read for it.
TEST_F(DispatchTest, ARefusedCallNeverReadsItsBody) {
  std::vector<std::size_t> reads;
  // Wraps options with a body source that records each read's limit, so the test can tell whether
  // and how the body was read.
  auto watched = [&](CallOptions options) {
    options.body_source = [&reads](std::size_t limit) {
      reads.push_back(limit);
      const std::string text = R"({"request":1})";
      framework::BodyRead read;
      read.bytes.assign(text.begin(), text.end());
      return read;
    };
    return options;
  };
  struct Case {
    const char* name;
    std::string command;
    CallOptions options;
  };
  CallOptions other_window;
  other_window.label = "second";
  CallOptions remote_page;
  remote_page.page_url = "https://chat.wexo.example/";
  CallOptions null_frame;
  null_frame.origin = "null";
  CallOptions sandbox_frame;
  sandbox_frame.origin = "wexo-python://localhost";
  const Case cases[] = {
      {"another window", "test_echo_sync", other_window},
      {"a remote page", "test_echo_sync", remote_page},
      {"a sandboxed frame", "test_echo_sync", null_frame},
      {"the python page", "test_echo_sync", sandbox_frame},
      {"a command off the list", "plugin:window|close", {}},
      {"a name off the list with a slash", "a/b", {}},
  };
  for (const auto& c : cases) {
    auto r = app->call(c.command, nullptr, watched(c.options));
    EXPECT_FALSE(r.ok) << c.name;
    // An empty record proves the refusal came before any body read.
    EXPECT_TRUE(reads.empty()) << c.name;
    reads.clear();
  }
  EXPECT_EQ(calls, 0);
  CallOptions app_page;
  app_page.page_url = "wexo://localhost/index.html";
  auto admitted = app->call("test_echo_sync", nullptr, watched(app_page));
  EXPECT_TRUE(admitted.ok) << admitted.text;
  // The admitted call reads once, with the default kSmallBody limit.
  EXPECT_EQ(reads, std::vector<std::size_t>{framework::kSmallBody});
}

// A body is admitted up to its command's limit; one byte more is refused before the command (JSON) or
// reaches it cut (raw bytes).
TEST_F(DispatchTest, EachCommandAdmitsBodiesUpToItsLimit) {
  struct Case {
    std::string body;
    bool raw;
    json answer;
    bool ok;
  };
  // "[1,2,30]" is exactly 8 bytes and passes, while 9 bytes is refused. Raw "abcd" fits the 4-byte
  // limit; "abcde" arrives cut, with no bytes.
  const Case cases[] = {
      {"[1,2,30]", false, {{"cut", false}, {"json", {1, 2, 30}}}, true},
      {"[1,2,300]", false, "the call's body is too large", false},
      {"abcd", true, {{"cut", false}, {"raw", 4}}, true},
      {"abcde", true, {{"cut", true}, {"raw", 0}}, true},
  };
  for (const auto& c : cases) {
    CallOptions o;
    if (c.raw)
      o.raw_body = framework::Bytes(c.body.begin(), c.body.end());
    else
      o.body = c.body;
    auto r = app->call("test_small_body", nullptr, o);
    EXPECT_EQ(r.ok, c.ok) << c.body;
    EXPECT_EQ(r.value(), c.answer) << c.body;
  }
}

TEST_F(DispatchTest, FrameworkCommands) {
  EXPECT_EQ(app->call("plugin:app|version").value(), json("0.2.7"));

  // An http link is refused; only the https one reaches opened_urls.
  auto http = app->call("plugin:opener|open_url", {{"url", "http://wexo.example/"}});
  EXPECT_FALSE(http.ok);
  auto https = app->call("plugin:opener|open_url", {{"url", "https://wexo.example/help"}});
  EXPECT_TRUE(https.ok) << https.text;
  EXPECT_THAT(app->opened_urls(), ::testing::ElementsAre("https://wexo.example/help"));

  auto id = app->call("plugin:event|listen", {{"event", "window:zoom"}, {"handler", 9}});
  ASSERT_TRUE(id.ok) << id.text;
  app->app()->emit("window:zoom", json{{"scale", 1.1}});
  // An event nobody listens for reaches no window.
  app->app()->emit("other", json{{"x", 1}});
  EXPECT_EQ(app->window("main")->events("window:zoom"), std::vector<json>{json({{"scale", 1.1}})});
  EXPECT_TRUE(app->call("plugin:event|unlisten", {{"event", "window:zoom"}, {"eventId", id.value()}}).ok);
  app->app()->emit("window:zoom", json{{"scale", 1.2}});
  // After unlisten the second zoom event is not delivered, so the count stays at 1.
  EXPECT_EQ(app->window("main")->events("window:zoom").size(), 1u);

  EXPECT_EQ(app->call("plugin:window|is_fullscreen").value(), json(false));
  EXPECT_TRUE(app->call("plugin:window|set_theme", {{"value", "dark"}}).ok);
  EXPECT_EQ(app->window("main")->state().theme, framework::Theme::Dark);
  EXPECT_FALSE(app->call("plugin:window|set_theme", {{"value", "blue"}}).ok);
}

TEST(CommandTable, EveryRowIsAllowedAndEveryAllowedCommandHasARow) {
  // Allowed commands whose rows are still to be written; each is taken off as its row lands.
  const std::set<std::string_view> not_yet_built = {};
  const auto context = generated_context();
  const std::set<std::string_view> allowed(context.access.commands.begin(), context.access.commands.end());

  std::set<std::string_view> rows;
  for (auto area : command_areas()) {
    for (const auto& row : area) {
      // insert answers false for a name already seen, which reveals a duplicate row.
      EXPECT_TRUE(rows.insert(row.name).second) << row.name << " has two rows";
      EXPECT_TRUE(allowed.contains(row.name)) << row.name << " has a row but is not on the allowed list";
      EXPECT_FALSE(not_yet_built.contains(row.name)) << row.name << " is built: take it off the list";
    }
  }
  for (const char* name : OWN_COMMANDS) {
    EXPECT_TRUE(allowed.contains(name)) << name;
    // Each name in OWN_COMMANDS must be allowed and must have a row.
    EXPECT_TRUE(rows.contains(name) || not_yet_built.contains(name)) << name << " is allowed but has no row";
  }
}

TEST(CommandTable, TheAllowedListIsEveryRowAndEveryFrameworkCommandOnce) {
  // A multiset, so a name listed twice in the allowed list shows up as a difference.
  std::multiset<std::string_view> expected;
  for (auto area : command_areas())
    for (const auto& row : area) expected.insert(row.name);
  for (auto name : framework::framework_command_names()) expected.insert(name);
  const auto context = generated_context();
  const std::multiset<std::string_view> allowed(context.access.commands.begin(),
                                                context.access.commands.end());
  EXPECT_EQ(allowed, expected);
  // OWN_COMMANDS must be kept in ascending text order.
  EXPECT_TRUE(std::is_sorted(OWN_COMMANDS.begin(), OWN_COMMANDS.end(),
                             [](const char* a, const char* b) { return std::string_view(a) < b; }));
}

}  // namespace
}  // namespace wexo_desktop
