#include "harness.h"

#include <gtk/gtk.h>

#include "context.h"
#include "dispatch.h"
#include "framework/gtk/run.h"
#include "framework/gtk/testing.h"
#include "startup.h"

namespace e2e {
namespace {

using namespace wexo_desktop;

framework::Result<framework::Reply> raw_reply(framework::WindowPtr, RawRequest request) {
  if (!request.value.is_number_unsigned()) return framework::fail(framework::Error("size expected"));
  return framework::Reply::raw(pattern(request.value.get<std::size_t>()));
}

framework::Reply channel_three(framework::WindowPtr, framework::Channel channel) {
  for (int i = 0; i < 3; ++i) channel.send(nlohmann::json{{"n", i}});
  return framework::Reply::null();
}

// What reached the command of a call's body: its raw bytes, or the JSON value.
nlohmann::json body_seen(Body body) {
  if (const auto* bytes = std::get_if<framework::Bytes>(&body.value))
    return {{"raw", std::string(bytes->begin(), bytes->end())}, {"cut", body.cut}};
  return {{"json", std::get<nlohmann::json>(body.value)}};
}

constexpr Command kRows[] = {
    command<raw_reply>("test_raw_reply", Mode::Async),
    command<body_seen>("test_body_seen", Mode::Async),
    command<channel_three>("test_channel", Mode::Async),
};

}  // namespace

framework::Bytes pattern(std::size_t size) {
  framework::Bytes b(size);
  std::uint32_t x = 2463534242u;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

bool display() {
  static const bool open = gtk_init_check(nullptr, nullptr) != FALSE;
  return open;
}

framework::AppPtr app(std::shared_ptr<const framework::Assets> bundle) {
  static framework::AppPtr instance = [&]() -> framework::AppPtr {
    if (!display()) return nullptr;
    static const Dispatcher dispatcher({std::span<const Command>(kRows)});
    auto context = generated_context();
    context.assets = bundle ? bundle : page_bundle();
    for (const auto& row : kRows) context.access.commands.emplace_back(row.name);
    framework::Builder builder;
    configure(builder, context);
    builder.invoke_handler([](framework::Invoke& call) { return dispatcher(call) || invoke_handler(call); });
    auto built = framework::gtk::build(builder, std::move(context));
    if (!built) return nullptr;
    if (!(*built)->start()) return nullptr;
    auto main = (*built)->window("main");
    auto loaded = [&] {
      auto r = framework::gtk::call_js(*main, "return document.readyState === 'complete' && !!window.__ipc;",
                                       std::chrono::seconds(5));
      return r && *r == "true";
    };
    if (!framework::gtk::pump_until(loaded, std::chrono::seconds(30))) return nullptr;
    return *built;
  }();
  return instance;
}

void WindowTest::SetUp() {
  app = e2e::app();
  if (!app) GTEST_SKIP() << "no display for window tests";
  main = app->window("main");
  ASSERT_TRUE(main);
}

nlohmann::json WindowTest::js(const std::string& body) {
  auto r = framework::gtk::call_js(*main, body);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? nlohmann::json::parse(*r) : nlohmann::json();
}

}  // namespace e2e
