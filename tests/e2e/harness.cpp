/*
 * Registers test commands on the app and builds one real app per test process for the window
 * suites. The commands sit in one dispatcher that is asked before the app's own invoke handler,
 * and their names are added to the page's allowed commands. `app` builds, starts and waits for the
 * page once, keeping the result, even a null one, for the whole process. `WindowTest::SetUp` takes
 * that app and its window "main", and `js` runs page scripts on it.
 */
#include "harness.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "context.h"
#include "core/local_files/bookmark.h"
#include "core/local_files/command/command.h"
#include "dispatch.h"
#include "framework/gtk/run.h"
#include "framework/gtk/testing.h"
#include "startup.h"

namespace e2e {
namespace {

using namespace wexo_desktop;

framework::Result<framework::Reply> raw_reply(framework::WindowPtr, RawRequest request) {
  // Negative numbers, strings and a missing value all answer "size expected".
  if (!request.value.is_number_unsigned()) return framework::fail(framework::Error("size expected"));
  return framework::Reply::raw(pattern(request.value.get<std::size_t>()));
}

framework::Reply channel_three(framework::WindowPtr, framework::Channel channel) {
  // Sends three messages, n = 0, 1, 2, before the null reply ends the call.
  for (int i = 0; i < 3; ++i) channel.send(nlohmann::json{{"n", i}});
  return framework::Reply::null();
}

// A call that holds a blocking thread for request.ms milliseconds, then creates the file request.mark (when
// given): its work, done only when the call answers success.
framework::Result<framework::Reply> slow(framework::AppPtr app, RawRequest request) {
  // A missing "ms" waits 0 ms; a missing "mark" makes no file and still counts as done.
  const auto ms = request.value.value("ms", 0);
  const auto mark = request.value.value("mark", std::string());
  try {
    // The blocking `get()` waits for the worker's result; an exception from spawning or waiting
    // becomes "the work did not run", with no mark made.
    const bool done = app->runtime()
                          .spawn_blocking([ms, mark] {
                            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                            return mark.empty() || std::ofstream(mark).good();
                          })
                          .get();
    if (!done) return framework::fail(framework::Error("the mark was not made"));
  } catch (const std::exception&) {
    return framework::fail(framework::Error("the work did not run"));
  }
  return framework::Reply::null();
}

// A real sandboxed command, run as local_command runs it, in request.folder shared whole and writable: it
// creates the file request.name there with the shell alone (no process of its own), so that the file is
// there exactly when the command ran. Answers the command's exit code.
framework::Result<framework::Reply> sandboxed(framework::AppPtr app, RawRequest request) {
  namespace lf = wexo_desktop::core::local_files;
  const auto folder = request.value.value("folder", std::string());
  const auto name = request.value.value("name", std::string("mark"));
  std::error_code error;
  // A missing or unreadable folder answers "no folder" before any command runs.
  const auto path = std::filesystem::canonical(folder, error).string();
  if (error) return framework::fail(framework::Error("no folder"));
  // `folder_id` is given the descriptor even when `open` failed; only an opened one is closed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto id = lf::folder_id(fd);
  if (fd >= 0) ::close(fd);
  const std::vector<lf::Root> roots{
      lf::Root("flood", "flood", path, true, id ? std::optional(*id) : std::nullopt)};
  // `:` with a redirection makes the file with the shell alone, so a mark exists only if the shell
  // got that far.
  const lf::command::CommandRequest command{": > '" + name + "'", "flood", true, false, false};
  try {
    auto ran = app->runtime()
                   .spawn_blocking([&] {
                     // Capturing by reference is sound because `get()` waits for the worker before
                     // `roots`, `command` and `path` go out of scope.
                     return lf::command::run_command(roots, command, path + "/.snapshots", std::nullopt, {});
                   })
                   .get();
    if (!ran) return framework::fail(framework::Error(ran.error().message));
    // A command with no exit code answers -1, which the page counts as a failure.
    return framework::Reply::json(nlohmann::json(ran->exit_code ? *ran->exit_code : -1));
  } catch (const std::exception&) {
    return framework::fail(framework::Error("the command did not finish"));
  }
}

// A call that only takes a task.
framework::Reply quick(framework::WindowPtr) {
  return framework::Reply::null();
}

// What reached the command of a call's body: its raw bytes, or the JSON value.
nlohmann::json body_seen(Body body) {
  // Raw bodies also report `cut`; JSON bodies report only their value.
  if (const auto* bytes = std::get_if<framework::Bytes>(&body.value))
    return {{"raw", std::string(bytes->begin(), bytes->end())}, {"cut", body.cut}};
  return {{"json", std::get<nlohmann::json>(body.value)}};
}

constexpr Command kRows[] = {
    command<raw_reply>("test_raw_reply", Mode::Async),
    command<body_seen>("test_body_seen", Mode::Async),
    command<channel_three>("test_channel", Mode::Async),
};

// The calls that load tests make by the thousand.
constexpr Command kLoadRows[] = {
    command<slow>("test_slow", Mode::Async),
    command<quick>("test_quick", Mode::Async),
    command<sandboxed>("test_command", Mode::Async),
};

}  // namespace

framework::Bytes pattern(std::size_t size) {
  framework::Bytes b(size);
  // A fixed seed and xorshift steps make the same size give the same bytes every call; each byte
  // is the low 8 bits of the state.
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
  // The function-local static makes `gtk_init_check` run once; later calls return the first
  // answer.
  static const bool open = gtk_init_check(nullptr, nullptr) != FALSE;
  return open;
}

framework::AppPtr app(std::shared_ptr<const framework::Assets> bundle) {
  // Built on the first call only: a later call's `bundle` is ignored, and a failed build stays
  // null for the process.
  static framework::AppPtr instance = [&]() -> framework::AppPtr {
    if (!display()) return nullptr;
    // Static so the capture-free handler lambda below can reach it.
    static const Dispatcher dispatcher(
        {std::span<const Command>(kRows), std::span<const Command>(kLoadRows)});
    auto context = generated_context();
    context.assets = bundle ? bundle : page_bundle();
    for (const auto& row : kRows) context.access.commands.emplace_back(row.name);
    for (const auto& row : kLoadRows) context.access.commands.emplace_back(row.name);
    framework::Builder builder;
    configure(builder, context);
    // The test commands are tried first; the app's own handler gets every call they do not take.
    builder.invoke_handler([](framework::Invoke& call) { return dispatcher(call) || invoke_handler(call); });
    auto built = framework::gtk::build(builder, std::move(context));
    if (!built) return nullptr;
    if (!(*built)->start()) return nullptr;
    auto main = (*built)->window("main");
    auto loaded = [&] {
      // Each probe waits up to 5 s, within a 30 s limit for the page to finish loading and expose
      // `__ipc`.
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
