// The bounded secret value, reading a secret, and the errors of the secret store.
#include <gtest/gtest.h>

#include "fakes.h"

namespace wexo_test {
namespace {

using native::ErrorCode;
using native::storage::SecretValue;

TEST(SecretValue, AcceptsOneTo4096Bytes) {
  // 1 and 4096 are the ends of the accepted range, and 0 and 4097 lie just outside it; a refusal
  // is invalid_request.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{4097}}) {
    auto v = SecretValue::create(native::util::SecretBytes(std::vector<std::uint8_t>(n, 0x41)));
    if (n >= 1 && n <= 4096) {
      ASSERT_TRUE(v) << n;
      EXPECT_EQ(v->bytes().size(), n);
    } else {
      ASSERT_FALSE(v) << n;
      EXPECT_EQ(v.error().code, ErrorCode::invalid_request);
      EXPECT_EQ(v.error().message, "a secret must be 1 to 4096 bytes");
    }
  }
}

TEST(ReadSecret, PassesNotFoundAndErrorsAndChecksTheSize) {
  MemorySecrets secrets;
  // An absent secret is a success holding an empty optional, not an error.
  auto none = native::storage::read_secret(secrets, "session_token");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // A stored but empty value breaks the size rule instead of reading as absent.
  secrets.put("io.wexo.mac", "session_token", {});
  auto empty = native::storage::read_secret(secrets, "session_token");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "a secret must be 1 to 4096 bytes");

  // An oversized stored value is refused on read as well, not only on creation.
  secrets.put("io.wexo.mac", "session_token", std::vector<std::uint8_t>(4097, 'A'));
  EXPECT_FALSE(native::storage::read_secret(secrets, "session_token"));

  secrets.put("io.wexo.mac", "other", bytes_of("x"));
  auto other = native::storage::read_secret(secrets, "other");
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->text(), "x");

  // A store failure comes back as a keychain read error that carries the store's own message.
  secrets.fail_get = failed("boom", -3);
  auto err = native::storage::read_secret(secrets, "other");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "keychain read failed: boom");
}

TEST(KeychainError, NamesTheOperationAndKeepsTheSystemCode) {
  struct Case {
    const char* word;
    native::NativeError error;
    ErrorCode code;
    std::string message;
  };
  // keychain_error puts the operation word into the message. An unavailable store becomes
  // not_supported with a Secret Service message, any other failure becomes os_error, and an empty
  // system message still leaves the prefix and colon.
  const Case cases[] = {
      {"read", failed("the keyring is locked", 2), ErrorCode::os_error,
       "keychain read failed: the keyring is locked"},
      {"write", failed("", -50), ErrorCode::os_error, "keychain write failed: "},
      {"delete", failed("No such interface", 19), ErrorCode::os_error,
       "keychain delete failed: No such interface"},
      {"read", unavailable(), ErrorCode::not_supported, "keychain read needs a running Secret Service"},
      {"write", unavailable(), ErrorCode::not_supported, "keychain write needs a running Secret Service"},
  };
  for (const auto& c : cases) {
    const auto e = native::storage::linux::keychain_error(c.word, c.error);
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(e.message, c.message);
    ASSERT_TRUE(e.os.has_value());
    // The os part of the input error is copied unchanged in every case.
    EXPECT_EQ(e.os, c.error.os);
  }
}

}  // namespace
}  // namespace wexo_test
