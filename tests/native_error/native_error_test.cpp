// The native error type: codes in order, its JSON form and the builders for Linux error sources.
#include "native/src/error.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evperr.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace {

using wexo_desktop_native::ErrorCode;
using wexo_desktop_native::NativeError;
using wexo_desktop_native::OsError;

// Each of the fourteen codes is checked through five routes to text (code_text, code_to_value,
// code_to_raw, the json conversion and a serialized error), so the enum's numbering and every text
// form must change together.
TEST(NativeError, FourteenCodesInOrderWithTheirTextForms) {
  // The integer is the enum's underlying value; casting 13 must give os_error, so inserting a code
  // mid-list shifts every later pair here.
  const std::vector<std::pair<int, std::string>> codes = {
      {0, "not_supported"},
      {1, "origin_not_allowed"},
      {2, "rp_mismatch"},
      {3, "invalid_request"},
      {4, "busy"},
      {5, "cancelled"},
      {6, "credential_excluded"},
      {7, "prf_unsupported"},
      {8, "window_unavailable"},
      {9, "no_session"},
      {10, "no_credentials"},
      {11, "mic_blocked"},
      {12, "mic_missing"},
      {13, "os_error"},
  };
  for (const auto& [index, text] : codes) {
    const auto code = static_cast<ErrorCode>(index);
    SCOPED_TRACE(text);
    EXPECT_EQ(wexo_desktop_native::code_text(code), text);
    EXPECT_EQ(NativeError::code_to_value(code), nlohmann::json(text));
    EXPECT_EQ(NativeError::code_to_raw(code), "\"" + text + "\"");
    // nlohmann::json(code) uses the type's JSON conversion, which must agree with code_to_value.
    EXPECT_EQ(nlohmann::json(code), nlohmann::json(text));
    // Without an os part the object has exactly two keys, code then message.
    EXPECT_EQ(NativeError::make(code, "m").serialize().dump(), R"({"code":")" + text + R"(","message":"m"})");
  }
}

// Compared as dumped strings: nlohmann's default object keeps keys sorted, so code, message, os,
// and inside os code before domain.
TEST(NativeError, JsonFormKeepsKeysSortedAndOsOnlyWhenPresent) {
  struct Case {
    NativeError error;
    std::string json;
  };
  // Cases cover an empty message, an owned message string, a domain other than OSStatus, INT64_MIN
  // written in full without truncation, and an invalid 0xFF byte written as the three-byte
  // replacement character.
  const std::vector<Case> cases = {
      {NativeError::make(ErrorCode::busy, "a recording is going on"),
       R"({"code":"busy","message":"a recording is going on"})"},
      {NativeError::make(ErrorCode::not_supported, ""), R"({"code":"not_supported","message":""})"},
      {NativeError::os_status(ErrorCode::os_error, "the microphone couldn't start", "OSStatus", -10868),
       R"({"code":"os_error","message":"the microphone couldn't start","os":{"code":-10868,"domain":"OSStatus"}})"},
      {NativeError::os_status_owned(ErrorCode::os_error, std::string("keychain: denied"), "OSStatus", -34018),
       R"({"code":"os_error","message":"keychain: denied","os":{"code":-34018,"domain":"OSStatus"}})"},
      {NativeError::os_status(ErrorCode::cancelled, "x", "com.example.Errors", 1001),
       R"({"code":"cancelled","message":"x","os":{"code":1001,"domain":"com.example.Errors"}})"},
      {NativeError::os_status(ErrorCode::os_error, "wide", "errno", INT64_MIN),
       R"({"code":"os_error","message":"wide","os":{"code":-9223372036854775808,"domain":"errno"}})"},
      // Bad UTF-8 is replaced, so the value always writes.
      {NativeError::make(ErrorCode::os_error, "bad \xFF byte"),
       "{\"code\":\"os_error\",\"message\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.error.serialize().dump(), c.json);
  }
  const auto value = NativeError::os_status(ErrorCode::os_error, "m", "OSStatus", -34018).serialize();
  // The code must stay an integer JSON number, not a double or a string, so get returns it
  // exactly.
  ASSERT_TRUE(value.at("os").at("code").is_number_integer());
  EXPECT_EQ(value.at("os").at("code").get<std::int64_t>(), -34018);
  // An OsError serializes on its own with the same sorted keys.
  EXPECT_EQ((wexo_desktop_native::serialize(OsError{"OSStatus", -1}).dump()),
            R"({"code":-1,"domain":"OSStatus"})");
}

TEST(NativeError, ConstructorsFillTheFields) {
  const std::string text = "copied";
  const auto plain = NativeError::make(ErrorCode::no_session, text);
  // make copies the text and leaves os empty; equality compares all three fields.
  EXPECT_EQ(plain, (NativeError{ErrorCode::no_session, "copied", std::nullopt}));
  // OS_STATUS_DOMAIN has to be the text "OSStatus" for the comparison below to hold.
  const auto status =
      NativeError::os_status(ErrorCode::os_error, "m", wexo_desktop_native::OS_STATUS_DOMAIN, -25300);
  ASSERT_TRUE(status.os.has_value());
  EXPECT_EQ(*status.os, (OsError{"OSStatus", -25300}));
}

TEST(NativeError, BuildersForLinuxErrorSources) {
  // The context, a colon and strerror's text form the message; the domain is "errno" with the
  // errno value as code.
  const auto from_errno = NativeError::from_errno(ErrorCode::os_error, "open", ENOENT);
  EXPECT_EQ(from_errno.message, "open: No such file or directory");
  EXPECT_EQ(from_errno.os, (OsError{"errno", ENOENT}));

  // The domain recorded is "GError" and the code is the GError's own, not the quark's name.
  GError* error = g_error_new_literal(g_quark_from_static_string("wexo-test-error"), -42, "it broke");
  const auto from_gerror = NativeError::from_gerror(ErrorCode::os_error, "the secret store failed", error);
  // The error is freed before the checks, so they only pass if from_gerror kept its own copy of
  // the text.
  g_error_free(error);
  EXPECT_EQ(from_gerror.message, "the secret store failed: it broke");
  EXPECT_EQ(from_gerror.os, (OsError{"GError", -42}));
  // A null GError gives the same value as make: no os part and no suffix.
  const auto no_gerror = NativeError::from_gerror(ErrorCode::os_error, "no detail", nullptr);
  EXPECT_EQ(no_gerror, NativeError::make(ErrorCode::os_error, "no detail"));

  // Clearing first leaves exactly the two errors raised next in the queue.
  ERR_clear_error();
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
  // ERR_peek_error gives the earliest queued entry, so the builder must report the first raised
  // error, not the last.
  const unsigned long first = ERR_peek_error();
  const auto from_openssl = NativeError::from_openssl(ErrorCode::os_error, "signing failed");
  ASSERT_TRUE(from_openssl.os.has_value());
  EXPECT_EQ(from_openssl.os->domain, "OpenSSL");
  EXPECT_EQ(from_openssl.os->code, static_cast<std::int64_t>(first));
  EXPECT_NE(from_openssl.message.find("signing failed: error:"), std::string::npos) << from_openssl.message;
  EXPECT_NE(from_openssl.message.find("bad decrypt"), std::string::npos) << from_openssl.message;
  // The builder empties the queue, so a later call sees no leftover errors.
  EXPECT_EQ(ERR_peek_error(), 0u) << "the queue is left cleared";
  // With nothing queued the result equals make: no os part.
  EXPECT_EQ(NativeError::from_openssl(ErrorCode::os_error, "nothing queued"),
            NativeError::make(ErrorCode::os_error, "nothing queued"));
}

}  // namespace
