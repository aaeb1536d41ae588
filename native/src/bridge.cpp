/*
 * Request handlers for the app's session and browser sign-in calls. Each one reads its request,
 * calls into session, session::connect, auth_session or capabilities, and turns the answer into a
 * framework::Reply. Replies that carry a token are built from a released text buffer and marked
 * secret. Key order in the replies is the insertion order, since they use ordered_json.
 */
#include "native/src/bridge.h"

#include "framework/wipe.h"
#include "native/src/auth_session/mod.h"
#include "native/src/capabilities.h"
#include "native/src/constants.h"
#include "native/src/origin.h"
#include "native/src/session/mod.h"

namespace wexo_desktop_native::bridge {
using framework::fail;

NativeResult<framework::Reply> app_session_status(const origin::FrameOrigin&) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["held"] = session::status();
  return framework::Reply::json(reply);
}

NativeResult<framework::Reply> app_session_begin(const origin::FrameOrigin&) {
  auto key = TRY(session::device_key());
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["deviceKey"] = key.key;
  reply["keyStore"] = session::key_store_text(key.store);
  return framework::Reply::json(reply);
}

NativeResult<framework::Reply> app_session_store(const origin::FrameOrigin&, nlohmann::json& request) {
  // The destructor runs framework::wipe_strings on the request whenever the handler returns, so
  // the token's text is wiped after a malformed read, after a failed store and after a success.
  struct WipeOnExit {
    nlohmann::json& value;
    ~WipeOnExit() { framework::wipe_strings(value); }
  } wipe_request{request};

  auto read = session::store_request_reader().read(request);
  if (!read) {
    // The reader's own text is dropped: it could describe the token.
    return fail(NativeError::make(ErrorCode::invalid_request, "app_session_store: malformed request"));
  }
  TRY(session::store(read->token.view()));
  return framework::Reply::null();
}

NativeResult<framework::Reply> app_session_auth(const origin::FrameOrigin&, const nlohmann::json& request) {
  auto read = session::auth_request_reader().read(request);
  if (!read) {
    // Unlike app_session_store, this handler passes the reader's own message on to the caller.
    return fail(NativeError::make(ErrorCode::invalid_request, "app_session_auth: " + read.error().message));
  }
  auto reply = TRY(session::auth(*read));
  // The reply takes over the buffer that holds the token; no other copy of the text is left behind.
  return framework::Reply::json_text(std::move(reply.to_json()).release()).secret();
}

NativeResult<framework::Reply> app_session_clear(const origin::FrameOrigin&) {
  TRY(session::clear());
  return framework::Reply::null();
}

NativeResult<framework::Reply> app_connect_begin(const origin::FrameOrigin&) {
  auto begun = TRY(session::connect::begin());
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["deviceKey"] = std::move(begun.device_key);
  reply["keyStore"] = session::key_store_text(begun.key_store);
  reply["codeChallenge"] = std::move(begun.challenge);
  return framework::Reply::json(reply);
}

NativeResult<framework::Reply> app_connect_take(const origin::FrameOrigin&) {
  auto taken = session::connect::take();
  // The reply takes over the wiped buffer; the bridge wipes every copy it makes.
  return framework::Reply::json_text(std::move(taken.to_json()).release()).secret();
}

NativeResult<framework::Reply> app_connect_cancel(const origin::FrameOrigin&) {
  session::connect::cancel();
  return framework::Reply::null();
}

NativeResult<framework::Reply> app_connect_open(const origin::FrameOrigin&, const passkey::Parent& parent,
                                                const session::connect::ConnectOpenRequest& request) {
  namespace connect = session::connect;
  if (!connect::is_connect_page(request.url)) {
    return fail(NativeError::make(ErrorCode::invalid_request,
                                  "only the website's sign-in page for a request opens here"));
  }
  {
    auto locked = connect::state();
    const auto at = connect::now();
    // Both fresh and is_waiting are given the same `at`, so the two checks agree on one moment.
    const auto* pending = locked->fresh(at);
    if (pending == nullptr || !pending->is_waiting(at)) {
      return fail(NativeError::make(ErrorCode::invalid_request, "no sign-in through the browser is waiting"));
    }
  }
  // The unsupported auth_session::start always fails with not_supported, so in this build the
  // "returned" reply below is never sent.
  const bool came_back = TRY(auth_session::start(parent, request.url, WEB_DOMAIN, connect::RETURN_PATH));
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["returned"] = came_back;
  return framework::Reply::json(reply);
}

// Only this handler and app_connect_open use their arguments beyond the request: here the report
// is built for the calling frame's origin.
NativeResult<framework::Reply> native_capabilities(const origin::FrameOrigin& origin) {
  return framework::Reply::json(capabilities::report(origin).to_json());
}

}  // namespace wexo_desktop_native::bridge
