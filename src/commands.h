// The command table. Each area lists its commands as rows: a name, a mode and an entry function. The entry's
// parameter types say where each argument comes from and in which order the arguments are taken, so a row
// cannot disagree with its entry: a parameter type without a source does not compile.
//
// Argument types, in any order the entry needs:
//   framework::WindowPtr   "window": the window of the calling web view
//   framework::AppPtr      "app"
//   Managed<T, "key">      the app's managed state T, named "key" in messages ("state", "pending", "zoom")
//   R with R::record()     "request", read strictly by R's record (framework/reader.h)
//   RawRequest             "request" as sent, any JSON value, moved out of the payload
//   SecretRequest          as RawRequest, for a request that carries a secret: its texts, and the rest of
//                          the payload, are wiped once the command has run
//   Chat                   "chat": optional text, absent and null alike give none
//   Kind                   "kind": required text
//   framework::Channel     "onEvent": the page's channel for later messages
//   CallerPage             the calling web view's page load when the call arrived
//   RawBody                the call's raw body and its headers
//   Body                   the call's body as the page sent it (raw bytes, or any JSON value) and its headers
//
// Only an entry that takes Body accepts a JSON body that is no object; the others refuse it.
//
// An entry returns a framework::Reply or a JSON value, or a framework::Result of one (void answers null)
// whose error is an ErrorReply, a NativeError or a framework::Error (rejected as its text).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "error_reply.h"
#include "framework/app.h"
#include "framework/arguments.h"
#include "framework/channel.h"
#include "framework/ipc.h"
#include "framework/reader.h"
#include "framework/wipe.h"
#include "native/src/error.h"

namespace wexo_desktop {

enum class Mode {
  Sync,   // answered on the main thread, inside the dispatcher
  Async,  // answered by a task on the app's runtime
};

// A compile-time text, for the key of a managed state.
template <std::size_t N>
struct KeyName {
  constexpr KeyName(const char (&text)[N]) {
    std::copy_n(text, N, value);
  }  // NOLINT(google-explicit-constructor)
  constexpr std::string_view view() const { return {value, N - 1}; }
  char value[N];
};

template <class T, KeyName Key>
struct Managed {
  std::shared_ptr<T> state;
  T& operator*() const { return *state; }
  T* operator->() const { return state.get(); }
};

struct RawRequest {
  nlohmann::json value;
};

class SecretRequest {
 public:
  explicit SecretRequest(nlohmann::json request) : value(std::move(request)) {}
  SecretRequest(SecretRequest&&) noexcept = default;
  SecretRequest& operator=(SecretRequest&&) = delete;
  ~SecretRequest() { framework::wipe_strings(value); }

  nlohmann::json value;
};

struct Chat {
  std::optional<std::string> id;
};

struct Kind {
  std::string text;
};

struct CallerPage {
  std::uint64_t load = 0;  // framework::Window::page_load, read as the call arrived
};

struct RawBody {
  framework::Bytes bytes;
  framework::Headers headers;
};

struct Body {
  std::variant<framework::Bytes, nlohmann::json> value;  // raw bytes, or the JSON value sent
  bool cut = false;  // raw bytes over the command's limit: the body was not read whole, and is empty
  framework::Headers headers;
};

// One row of the table.
struct Command {
  std::string_view name;
  Mode mode;
  // Takes the arguments, runs the entry and answers the call; never throws.
  void (*run)(framework::Invoke& call);
  // The largest bodies the command's legal requests need; larger ones are refused unread.
  framework::BodyLimits body{};
  bool operator==(const Command&) const = default;
};

// The rejection value of each failure kind.
nlohmann::json rejection(const ErrorReply& error);
nlohmann::json rejection(const wexo_desktop_native::NativeError& error);
nlohmann::json rejection(const framework::Error& error);

inline framework::Reply to_reply(framework::Reply reply) {
  return reply;
}
inline framework::Reply to_reply(const nlohmann::json& value) {
  return framework::Reply::json(value);
}
inline framework::Reply to_reply(const nlohmann::ordered_json& value) {
  return framework::Reply::json(value);
}

namespace detail {

using framework::Invoke;
using framework::Result;

template <class R>
concept HasRecord = requires(const nlohmann::json& value) {
  { R::record().read(value) } -> std::same_as<Result<R>>;
};

template <class T>
struct Arg;  // a parameter type with no argument source

template <>
struct Arg<framework::WindowPtr> {
  static Result<framework::WindowPtr> take(Invoke& call) {
    if (!call.window) return framework::fail(framework::Error("the calling web view is not in a window"));
    return call.window;
  }
};

template <>
struct Arg<framework::AppPtr> {
  static Result<framework::AppPtr> take(Invoke& call) { return call.app; }
};

template <class T, KeyName Key>
struct Arg<Managed<T, Key>> {
  static Result<Managed<T, Key>> take(Invoke& call) {
    auto state = call.app->state<T>();
    if (!state) {
      return framework::fail(framework::Error("state not managed for field `" + std::string(Key.view()) +
                                              "` on command `" + call.command +
                                              "`. You must call `.manage()` before using this command"));
    }
    return Managed<T, Key>{std::move(state)};
  }
};

template <HasRecord R>
struct Arg<R> {
  static Result<R> take(Invoke& call) {
    return framework::arguments::required(
        call, "request", [](const nlohmann::json& value) { return R::record().read(value); });
  }
};

// "request" as sent, taken over from the payload: it is never copied.
Result<nlohmann::json> take_request(Invoke& call);

template <>
struct Arg<RawRequest> {
  static Result<RawRequest> take(Invoke& call) { return RawRequest{TRY(take_request(call))}; }
};

template <>
struct Arg<SecretRequest> {
  static Result<SecretRequest> take(Invoke& call) { return SecretRequest(TRY(take_request(call))); }
};

template <>
struct Arg<Chat> {
  static Result<Chat> take(Invoke& call);
};

template <>
struct Arg<Kind> {
  static Result<Kind> take(Invoke& call);
};

template <>
struct Arg<CallerPage> {
  static Result<CallerPage> take(Invoke& call) { return CallerPage{call.page_load}; }
};

template <>
struct Arg<framework::Channel> {
  static Result<framework::Channel> take(Invoke& call);
};

template <>
struct Arg<RawBody> {
  static Result<RawBody> take(Invoke& call);
};

template <>
struct Arg<Body> {
  static Result<Body> take(Invoke& call);
};

template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using Reply = R;
  using Params = std::tuple<std::decay_t<P>...>;
};

// Takes each argument in order; the first failure ends the taking.
template <class... P>
Result<std::tuple<P...>> take_all(Invoke& call, std::type_identity<std::tuple<P...>>) {
  std::tuple<std::optional<P>...> slots;
  std::optional<framework::Error> error;
  auto take_one = [&]<std::size_t I>() {
    using T = std::tuple_element_t<I, std::tuple<P...>>;
    auto taken = Arg<T>::take(call);
    if (!taken) {
      error = std::move(taken).error();
      return false;
    }
    std::get<I>(slots).emplace(std::move(*taken));
    return true;
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    static_cast<void>((take_one.template operator()<I>() && ...));
  }
  (std::index_sequence_for<P...>{});
  if (error) return framework::fail(std::move(*error));
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<P...>(std::move(*std::get<I>(slots))...);
  }
  (std::index_sequence_for<P...>{});
}

template <class T>
void answer(const framework::Responder& responder, T&& value) {
  responder.resolve(to_reply(std::forward<T>(value)));
}
template <class T, class E>
void answer(const framework::Responder& responder, Result<T, E>&& result) {
  if (!result) return responder.reject(rejection(result.error()));
  if constexpr (std::is_void_v<T>) {
    responder.resolve(framework::Reply::null());
  } else {
    responder.resolve(to_reply(std::move(*result)));
  }
}

template <class Tuple>
struct HoldsSecret;
template <class... P>
struct HoldsSecret<std::tuple<P...>> : std::bool_constant<(std::is_same_v<P, SecretRequest> || ...)> {};

template <class Tuple>
struct TakesBody;
template <class... P>
struct TakesBody<std::tuple<P...>> : std::bool_constant<(std::is_same_v<P, Body> || ...)> {};

// Stray exceptions become rejections, never a crash.
void reject_exception(const framework::Responder& responder, std::exception_ptr exception);

template <auto Entry>
void run(Invoke& call) {
  using Params = typename Signature<decltype(Entry)>::Params;
  try {
    if constexpr (!TakesBody<Params>::value) {
      if (!call.is_raw && !call.payload.is_object())
        return call.responder.reject_text(framework::arguments::not_an_object().message);
    }
    auto args = take_all(call, std::type_identity<Params>{});
    if (!args) return call.responder.reject_text(args.error().message);
    auto outcome = std::apply(Entry, std::move(*args));
    if constexpr (HoldsSecret<Params>::value) framework::wipe_strings(call.payload);
    answer(call.responder, std::move(outcome));
  } catch (...) {
    reject_exception(call.responder, std::current_exception());
  }
}

}  // namespace detail

// A row for an entry function.
template <auto Entry>
constexpr Command command(std::string_view name, Mode mode, framework::BodyLimits body = {}) {
  return Command{name, mode, &detail::run<Entry>, body};
}

// The rows of each area; the dispatcher joins them.
std::span<const Command> window_commands();   // title_bar_double_click, window_zoom, show_notice
std::span<const Command> update_commands();   // update_check, update_install
std::span<const Command> folder_commands();   // folders_*, local_*, save_file
std::span<const Command> account_commands();  // app_session_*, app_connect_*, passkey_*, password_get,
                                              // native_capabilities
std::span<const Command> mic_commands();      // mic_start, mic_stop, mic_cancel

}  // namespace wexo_desktop
