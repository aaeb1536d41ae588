// The session token: what counts as one, its store, and the reader of app_session_store's request.
#include <gtest/gtest.h>

#include "fakes.h"

namespace wexo_test {
namespace {

using native::ErrorCode;
using native::session::OsTokens;

// Each case stores its text as the session_token item and reads it back: only the 43-character
// value made of letters, digits, '-' and '_' comes back as a token, while one character too few or
// too many, or a final '=', '+', '/', '.' or non-UTF-8 byte, gives success holding no token rather
// than an error.
TEST(TokenStore, OnlyAWellFormedValueReadsAsAToken) {
  struct Case {
    std::string stored;
    bool token;
  };
  const std::string good = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";
  // Pinning the length keeps the accepted case from silently turning into a length case if the
  // literal changes.
  ASSERT_EQ(good.size(), 43u);
  const Case cases[] = {
      {good, true},
      {std::string(42, 'A'), false},
      {std::string(44, 'A'), false},
      {std::string(42, 'A') + "=", false},
      {std::string(42, 'A') + "+", false},
      {std::string(42, 'A') + "/", false},
      {std::string(42, 'A') + ".", false},
      {std::string(42, 'A') + "\xff", false},  // not UTF-8
      {"x", false},
  };
  for (const auto& c : cases) {
    // A fresh store per case, so no case can see another's stored value.
    MemorySecrets secrets;
    secrets.put("io.wexo.mac", "session_token", bytes_of(c.stored));
    // get() returns an outer result for the store read and, inside it, an optional token; the two
    // are checked separately.
    auto got = OsTokens(secrets).get();
    ASSERT_TRUE(got) << c.stored;
    EXPECT_EQ(got->has_value(), c.token) << c.stored;
    if (c.token) {
      EXPECT_EQ((*got)->view(), c.stored);
    }
    // A refused value stays where it is.
    EXPECT_EQ(secrets.stored("io.wexo.mac", "session_token"), bytes_of(c.stored));
  }
}

// An empty stored item is an invalid_request error, and so is one of 4097 bytes, just past the
// 4096-byte limit; a failing store read comes back as not_supported, not as an absent token.
TEST(TokenStore, BadSizesAndStoreErrorsAreErrorsNotAbsence) {
  MemorySecrets secrets;
  secrets.put("io.wexo.mac", "session_token", {});
  auto empty = OsTokens(secrets).get();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, ErrorCode::invalid_request);
  EXPECT_EQ(empty.error().message, "a secret must be 1 to 4096 bytes");

  secrets.put("io.wexo.mac", "session_token", std::vector<std::uint8_t>(4097, 'A'));
  EXPECT_FALSE(OsTokens(secrets).get());

  secrets.fail_get = unavailable();
  auto down = OsTokens(secrets).get();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, ErrorCode::not_supported);
}

// set overwrites the single item rather than adding one; empty or 4097-byte texts are refused
// before any write, so the write count stays at 2.
TEST(TokenStore, SetReplacesAndRefusesEmptyOrHugeTexts) {
  MemorySecrets secrets;
  OsTokens tokens(secrets);
  ASSERT_TRUE(tokens.set(std::string(43, 'A')));
  ASSERT_TRUE(tokens.set(std::string(43, 'B')));
  EXPECT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets.stored("io.wexo.mac", "session_token"), bytes_of(std::string(43, 'B')));

  auto empty = tokens.set("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "a secret must be 1 to 4096 bytes");
  EXPECT_FALSE(tokens.set(std::string(4097, 'A')));
  EXPECT_EQ(secrets.writes, 2);

  // A failed write leaves the earlier token in place.
  secrets.fail_set = failed("Cannot create an item in a locked collection", 2);
  // A store failure becomes os_error, and its message gets the "keychain write failed: " prefix.
  auto locked = tokens.set(std::string(43, 'C'));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code, ErrorCode::os_error);
  EXPECT_EQ(locked.error().message, "keychain write failed: Cannot create an item in a locked collection");
  EXPECT_EQ(secrets.stored("io.wexo.mac", "session_token"), bytes_of(std::string(43, 'B')));
}

// Non-string JSON values give a type message naming the value, while strings of the wrong shape,
// including the empty string, give one shared message.
TEST(ReadToken, RefusesOtherTypesAndShapes) {
  struct Case {
    nlohmann::json value;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {std::string(43, '_'), ""},
      {5, "invalid type: integer `5`, expected a string"},
      {nullptr, "invalid type: null, expected a string"},
      {std::string(42, 'A') + ".", "token is not a session token"},
      {std::string(42, 'A'), "token is not a session token"},
      {"", "token is not a session token"},
  };
  for (const auto& c : cases) {
    auto r = native::session::read_token(c.value);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(r->view(), c.value.get<std::string>());
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace wexo_test
