// Command rows of the account area.
#include "commands.h"
#include "core/bridge.h"

namespace wexo_desktop {

namespace {

namespace bridge = core::bridge;
using framework::WindowPtr;

// Taking a SecretRequest makes the request's texts be wiped once the command has run. The JSON is
// passed as a mutable reference because the bridge zeroes its strings itself when the caller's
// origin cannot be found.
auto app_session_store(WindowPtr window, SecretRequest request) {
  return bridge::app_session_store(std::move(window), request.value);
}
// RawRequest hands over the payload's "request" without copying it; the bridge only reads it.
auto app_session_auth(WindowPtr window, RawRequest request) {
  return bridge::app_session_auth(std::move(window), request.value);
}

// Connect-open, passkey get and passkey create all go through the bridge's shared ceremony:
// origin, native view, then the typed request.
auto app_connect_open(WindowPtr window, RawRequest request) {
  return bridge::app_connect_open(std::move(window), request.value);
}

auto passkey_get(WindowPtr window, RawRequest request) {
  return bridge::passkey_get(std::move(window), request.value);
}
auto passkey_create(WindowPtr window, RawRequest request) {
  return bridge::passkey_create(std::move(window), request.value);
}

// Rows without a third argument keep the default BodyLimits. The Sync rows (app_connect_take,
// app_connect_cancel, native_capabilities) are answered on the main thread inside the dispatcher;
// all the others run as tasks on the app's runtime.
constexpr Command ROWS[] = {
    command<bridge::app_session_status>("app_session_status", Mode::Async),
    command<bridge::app_session_begin>("app_session_begin", Mode::Async),
    command<app_session_store>("app_session_store", Mode::Async),
    command<app_session_auth>("app_session_auth", Mode::Async),
    command<bridge::app_session_clear>("app_session_clear", Mode::Async),
    command<bridge::app_connect_begin>("app_connect_begin", Mode::Async),
    command<bridge::app_connect_take>("app_connect_take", Mode::Sync),
    command<bridge::app_connect_cancel>("app_connect_cancel", Mode::Sync),
    command<app_connect_open>("app_connect_open", Mode::Async),
    command<bridge::native_capabilities>("native_capabilities", Mode::Sync),
    command<passkey_get>("passkey_get", Mode::Async),
    command<passkey_create>("passkey_create", Mode::Async),
    command<bridge::password_get>("password_get", Mode::Async),
};

}  // namespace

// The span views a namespace-scope constexpr array, so it stays valid for the whole run.
std::span<const Command> account_commands() {
  return ROWS;
}

}  // namespace wexo_desktop
