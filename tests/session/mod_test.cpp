// The session operations: status, store and clear, over the in-memory services.
#include <gtest/gtest.h>

#include "fakes.h"

namespace wexo_test {
namespace {

namespace session = native::session;
using native::ErrorCode;

// A 43-character token; status and auth accept it, while the five-character "short" value stored
// in one case below counts as no token at all.
const std::string TOKEN(43, 'T');

// Each case starts from a fresh FakeSession and expects status to be true only when a well-shaped
// token and a device key can both be read; a failing store makes it report false rather than
// return an error.
TEST(Status, NeedsBothTokenAndKeyAndNeverFails) {
  struct Case {
    const char* what;
    std::function<void(FakeSession&)> arrange;
    bool held;
  };
  const Case cases[] = {
      {"nothing", [](FakeSession&) {}, false},
      {"token only", [](FakeSession& s) { s.store_token(TOKEN); }, false},
      {"key only", [](FakeSession& s) { (void)session::device_key(s.services); }, false},
      {"both",
       [](FakeSession& s) {
         s.store_token(TOKEN);
         (void)session::device_key(s.services);
       },
       true},
      {"both, token of the wrong shape",
       [](FakeSession& s) {
         s.store_token("short");
         (void)session::device_key(s.services);
       },
       false},
      {"token store down",
       [](FakeSession& s) {
         s.store_token(TOKEN);
         (void)session::device_key(s.services);
         // The failure is set after the token is stored, so only the read breaks, and status must
         // turn it into false.
         s.secrets.fail_get = unavailable();
       },
       false},
      {"key store down",
       [](FakeSession& s) {
         s.store_token(TOKEN);
         (void)session::device_key(s.services);
         // A failing key lookup counts the same as having no key.
         s.items.fail_find = failed();
       },
       false},
  };
  for (const auto& c : cases) {
    FakeSession s;
    c.arrange(s);
    EXPECT_EQ(session::status(s.services), c.held) << c.what;
  }
}

TEST(Store, NeedsADeviceKeyAndNeverMakesOne) {
  FakeSession s;
  // With no device key, store refuses with no_session and writes nothing: the secret store and the
  // keychain both stay empty.
  auto before = session::store(TOKEN, s.services);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().code, ErrorCode::no_session);
  EXPECT_EQ(before.error().message, "nobody is signed in on this device");
  EXPECT_EQ(s.secrets.size(), 0u);
  EXPECT_EQ(s.keychain_keys(), 0u);

  // Once a key exists, store succeeds and status turns true, which shows store wrote the token
  // where status reads it.
  ASSERT_TRUE(session::device_key(s.services));
  ASSERT_TRUE(session::store(TOKEN, s.services));
  EXPECT_TRUE(session::status(s.services));

  // With a key present but its lookup failing, store now reports the read error instead of
  // no_session.
  s.items.fail_find = failed();
  auto broken = session::store(TOKEN, s.services);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "the device key could not be read");
}

TEST(Clear, RemovesTokenAndKeysAndReportsTheTokenErrorFirst) {
  FakeSession s;
  ASSERT_TRUE(session::clear(s.services));  // nothing stored

  ASSERT_TRUE(session::device_key(s.services));
  ASSERT_TRUE(session::store(TOKEN, s.services));
  // After clear, the token and every key item are gone, so auth fails with no_session.
  ASSERT_TRUE(session::clear(s.services));
  EXPECT_FALSE(session::status(s.services));
  EXPECT_EQ(s.secrets.size(), 0u);
  EXPECT_TRUE(s.items.all().empty());
  auto auth =
      session::auth({"GET", "https://chat.wexo.example/", std::nullopt, std::nullopt, false}, s.services);
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().code, ErrorCode::no_session);

  // The keys go even when the token cannot, and the token's error is the answer.
  ASSERT_TRUE(session::device_key(s.services));
  s.store_token(TOKEN);
  // Token removal fails with system code 2 while the key lookup works: clear still deletes the key
  // items but returns the token's error, worded as a keychain delete failure.
  s.secrets.fail_remove = failed("locked", 2);
  s.items.fail_find = std::nullopt;
  auto both = session::clear(s.services);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "keychain delete failed: locked");
  EXPECT_TRUE(s.items.all().empty());

  // Only the keys failing: their error.
  s.secrets.fail_remove = std::nullopt;
  // The token is already gone, so a key item is put back by name; now only the key deletion fails,
  // and its message is the answer.
  s.items.put("io.wexo.mac.device-key.keychain", bytes_of("k"));
  s.items.fail_remove = failed();
  auto keys = session::clear(s.services);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message, "the device key could not be deleted");
  EXPECT_EQ(s.secrets.size(), 0u);
}

TEST(Services, InstalledServicesAreUsedUntilReset) {
  FakeSession s;
  session::use_services(&s.services);
  EXPECT_EQ(&session::services(), &s.services);
  // use_services installs a process-wide override; resetting it to nullptr falls back to
  // system_services and leaves no pointer to this fake, which is destroyed at the end of the test.
  session::use_services(nullptr);
  EXPECT_EQ(&session::services(), &session::system_services());
}

}  // namespace
}  // namespace wexo_test
