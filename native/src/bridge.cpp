#include "native/src/bridge.h"

#include "framework/wipe.h"
#include "native/src/origin.h"
#include "native/src/session/mod.h"

namespace wexo_desktop_native::bridge {
using framework::fail;

NativeResult<framework::Reply> app_session_status(std::string_view page_url) {
  TRY(origin::FrameOrigin::from_frame_url(page_url));
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["held"] = session::status();
  return framework::Reply::json(reply);
}

NativeResult<framework::Reply> app_session_begin(std::string_view page_url) {
  TRY(origin::FrameOrigin::from_frame_url(page_url));
  auto key = TRY(session::device_key());
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["deviceKey"] = key.key;
  reply["keyStore"] = session::key_store_text(key.store);
  return framework::Reply::json(reply);
}

NativeResult<framework::Reply> app_session_store(std::string_view page_url, nlohmann::json& request) {
  struct WipeOnExit {
    nlohmann::json& value;
    ~WipeOnExit() { framework::wipe_strings(value); }
  } wipe_request{request};

  TRY(origin::FrameOrigin::from_frame_url(page_url));
  auto read = session::store_request_reader().read(request);
  if (!read) {
    // The reader's own text is dropped: it could describe the token.
    return fail(NativeError::make(ErrorCode::invalid_request, "app_session_store: malformed request"));
  }
  TRY(session::store(read->token.view()));
  return framework::Reply::null();
}

NativeResult<framework::Reply> app_session_auth(std::string_view page_url, const nlohmann::json& request) {
  TRY(origin::FrameOrigin::from_frame_url(page_url));
  auto read = session::auth_request_reader().read(request);
  if (!read) {
    return fail(NativeError::make(ErrorCode::invalid_request, "app_session_auth: " + read.error().message));
  }
  auto reply = TRY(session::auth(*read));
  // The reply takes over the buffer that holds the token; no other copy of the text is left behind.
  return framework::Reply::json_text(std::move(reply.to_json()).release()).secret();
}

NativeResult<framework::Reply> app_session_clear(std::string_view page_url) {
  TRY(origin::FrameOrigin::from_frame_url(page_url));
  TRY(session::clear());
  return framework::Reply::null();
}

}  // namespace wexo_desktop_native::bridge
