// The session token: its shape, its store and the reader of app_session_store's request.
#include "native/src/session/mod.h"

namespace wexo_desktop_native::session {

using framework::fail;

bool is_session_token(std::string_view text) {
  // The alphabet is ASCII, so a text of alphabet bytes is also valid UTF-8.
  return text.size() == TOKEN_LENGTH && util::is_b64url_alphabet(text);
}

NativeResult<std::optional<util::SecretText>> OsTokens::get() {
  auto secret = TRY(storage::read_secret(backend_, storage::TOKEN_ACCOUNT));
  if (!secret || !is_session_token(secret->text())) {
    // A value of the wrong shape reads like no value; the item stays as it is.
    return std::optional<util::SecretText>();
  }
  return std::optional<util::SecretText>(util::SecretText(secret->text()));
}

NativeResult<void> OsTokens::set(std::string_view token) {
  util::SecretBytes bytes(reinterpret_cast<const std::uint8_t*>(token.data()), token.size());
  auto value = TRY(storage::SecretValue::create(std::move(bytes)));
  return backend_.set(storage::SERVICE, storage::TOKEN_ACCOUNT, value.bytes());
}

framework::Result<util::SecretText> read_token(const nlohmann::json& value) {
  if (!value.is_string()) return fail(framework::reader::invalid_type(value, "a string"));
  // Checked in place: a refused text is never copied out of the request.
  const auto& text = value.get_ref<const std::string&>();
  if (!is_session_token(text)) return fail(framework::Error{"token is not a session token"});
  return util::SecretText(std::string_view(text));
}

const framework::reader::Record<SessionStoreRequest>& store_request_reader() {
  using framework::reader::Presence;
  static const framework::reader::Record<SessionStoreRequest> reader{
      "SessionStoreRequest",
      {framework::reader::custom<SessionStoreRequest>(
          "token", Presence::Required,
          [](SessionStoreRequest& r, const nlohmann::json& v) -> std::optional<framework::Error> {
            auto token = read_token(v);
            if (!token) return std::move(token).error();
            r.token = std::move(*token);
            return std::nullopt;
          })}};
  return reader;
}

}  // namespace wexo_desktop_native::session
