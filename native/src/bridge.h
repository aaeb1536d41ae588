// Native side of the account commands: read the request, run the session operation and shape its reply.
//
// Each function takes the calling page's verified origin, so the caller check has passed. Synchronous;
// called on a runtime worker by the command glue (wexo_desktop::core::bridge).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/ipc.h"
#include "framework/result.h"
#include "native/src/error.h"
#include "native/src/origin.h"
#include "native/src/passkey/mod.h"
#include "native/src/session/connect.h"

namespace wexo_desktop_native::bridge {

// {"held": boolean}
NativeResult<framework::Reply> app_session_status(const origin::FrameOrigin& origin);
// {"deviceKey": text, "keyStore": text}; creates the device key when there is none.
NativeResult<framework::Reply> app_session_begin(const origin::FrameOrigin& origin);
// null. Every text in `request` is wiped before this returns, whatever the outcome.
NativeResult<framework::Reply> app_session_store(const origin::FrameOrigin& origin, nlohmann::json& request);
// {"authorization": text or null, "proof": text}
NativeResult<framework::Reply> app_session_auth(const origin::FrameOrigin& origin,
                                                const nlohmann::json& request);
// null
NativeResult<framework::Reply> app_session_clear(const origin::FrameOrigin& origin);

// {"deviceKey": text, "keyStore": text, "codeChallenge": text}
NativeResult<framework::Reply> app_connect_begin(const origin::FrameOrigin& origin);
// {"state": text} and, for "returned", "code" and "codeVerifier"; a secret reply. Main thread.
NativeResult<framework::Reply> app_connect_take(const origin::FrameOrigin& origin);
// null. Main thread.
NativeResult<framework::Reply> app_connect_cancel(const origin::FrameOrigin& origin);
// The steps after the origin check and the request's reading: the url must be a connect page and a connect
// must wait; then the system sheet, which this platform lacks (not_supported).
NativeResult<framework::Reply> app_connect_open(const origin::FrameOrigin& origin,
                                                const passkey::Parent& parent,
                                                const session::connect::ConnectOpenRequest& request);
// The capability object. Main thread (constants only).
NativeResult<framework::Reply> native_capabilities(const origin::FrameOrigin& origin);

}  // namespace wexo_desktop_native::bridge
