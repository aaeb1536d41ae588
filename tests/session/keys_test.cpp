// The device key: DER to raw signatures, lookup and creation, signing, removal and their errors.
#include <gtest/gtest.h>

#include <thread>

#include "fakes.h"
#include "verify.h"

namespace wexo_test {
namespace {

using native::ErrorCode;
using native::session::Create;
using native::session::KeyStore;

// Tests the device key through the Linux backend over FakeSession's item store, and the DER-to-raw
// signature conversion on its own. Hand-built DER sequences check which encodings der_to_raw turns
// into the 64-byte r-then-s form. The key tests cover lookup without creation and creating one key
// then reusing it. They also cover signatures checked with es256_verify, removal of the items
// under both labels, skipping stored bytes that are not a valid P-256 scalar, the error each store
// failure maps to, and concurrent first calls making a single key.
const std::string KEYCHAIN = "io.wexo.mac.device-key.keychain";
// A valid scalar stored under this label is not used as the device key, but remove clears it.
const std::string ENCLAVE = "io.wexo.mac.device-key.secure-enclave";

// Encodes a DER INTEGER (tag 0x02) with a one-byte short-form length, so value must be shorter
// than 128 bytes.
std::vector<std::uint8_t> integer(std::vector<std::uint8_t> value) {
  std::vector<std::uint8_t> out{0x02, static_cast<std::uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Wraps parts in a DER SEQUENCE (tag 0x30), again with a one-byte length.
std::vector<std::uint8_t> sequence(const std::vector<std::vector<std::uint8_t>>& parts) {
  std::vector<std::uint8_t> body;
  for (const auto& p : parts) body.insert(body.end(), p.begin(), p.end());
  std::vector<std::uint8_t> out{0x30, static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// n bytes of rest, with the first byte set to first, so a case controls the sign bit and the
// leading byte: filled(32, 0x80) has its high bit set.
std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t first, std::uint8_t rest = 0x11) {
  std::vector<std::uint8_t> v(n, rest);
  if (n > 0) v[0] = first;
  return v;
}

TEST(DerToRaw, AcceptsMinimalEncodingsOnly) {
  // The s used by most cases: a positive 32-byte value, so those cases vary only r or the framing.
  const auto s = integer(filled(32, 0x22));
  const auto s_raw = filled(32, 0x22);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> der;
    std::optional<std::vector<std::uint8_t>> r;  // nullopt: refused
  };
  // A zero before a byte with the high bit set is the minimal form of a positive 32-byte value; it
  // is accepted and the zero is dropped.
  std::vector<std::uint8_t> padded_r{0x00};
  const auto high = filled(32, 0x80);
  padded_r.insert(padded_r.end(), high.begin(), high.end());
  // A 31-byte r comes back left-padded to 32. The copy fills positions 1 to 31 and leaves position
  // 0 zero.
  auto short_r = filled(32, 0x00);
  std::copy_n(filled(31, 0x7f).begin(), 31, short_r.begin() + 1);
  // Here the extra zero is counted in the sequence length, so it sits inside the sequence after s.
  auto trailing_inside = sequence({integer(filled(32, 0x01)), s});
  trailing_inside.push_back(0x00);
  // Raises the sequence's length byte by one to cover the extra byte.
  trailing_inside[1] = static_cast<std::uint8_t>(trailing_inside[1] + 1);
  // Here the length is left alone, so the extra byte follows the sequence.
  auto trailing_outside = sequence({integer(filled(32, 0x01)), s});
  trailing_outside.push_back(0x00);
  // Inserting 0x81 after the tag turns the length into the long form, 0x81 and then one length
  // byte, which DER forbids for lengths under 128.
  auto long_form = sequence({integer(filled(32, 0x01)), s});
  long_form.insert(long_form.begin() + 1, 0x81);

  // A single zero byte is the minimal form of zero and comes back as 32 zero bytes. The refused
  // cases each break one rule of length, sign, minimality, tag or framing.
  const Case cases[] = {
      {"32-byte r", sequence({integer(filled(32, 0x01)), s}), filled(32, 0x01)},
      {"sign-padded r", sequence({integer(padded_r), s}), high},
      {"31-byte r", sequence({integer(filled(31, 0x7f)), s}), short_r},
      {"zero r", sequence({integer({0x00}), s}), std::vector<std::uint8_t>(32, 0)},
      {"33-byte r without zero", sequence({integer(filled(33, 0x01)), s}), std::nullopt},
      {"negative r", sequence({integer(filled(32, 0x80)), s}), std::nullopt},
      {"redundant zero", sequence({integer({0x00, 0x05}), s}), std::nullopt},
      {"long-form length", long_form, std::nullopt},
      {"trailing byte inside", trailing_inside, std::nullopt},
      {"trailing byte outside", trailing_outside, std::nullopt},
      {"empty r", sequence({integer({}), s}), std::nullopt},
      {"no s", sequence({integer(filled(32, 0x01))}), std::nullopt},
      {"s tag", sequence({integer(filled(32, 0x01)), {0x03, 0x01, 0x01}}), std::nullopt},
      {"r longer than input", {0x30, 0x04, 0x02, 0x09, 0x01, 0x01}, std::nullopt},
      {"set, not sequence", {0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, std::nullopt},
      {"too short", {0x30, 0x01, 0x02}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto raw = native::session::der_to_raw(c.der);
    if (!c.r) {
      EXPECT_FALSE(raw) << c.what;
      continue;
    }
    ASSERT_TRUE(raw) << c.what;
    // The first 32 bytes of the raw form are r, left-padded, and the last 32 are s.
    EXPECT_EQ(std::vector<std::uint8_t>(raw->begin(), raw->begin() + 32), *c.r) << c.what;
    EXPECT_EQ(std::vector<std::uint8_t>(raw->begin() + 32, raw->end()), s_raw) << c.what;
  }
}

// Reads pairs of hex digits; an odd final digit is dropped.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// The P-256 key pair of RFC 6979, appendix A.2.5.
const auto RFC6979_SCALAR = hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
// The uncompressed point form: 0x04, then the two 32-byte coordinates, 65 bytes in all.
const auto RFC6979_POINT =
    hex("04"
        "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
        "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
// The order n of the P-256 group.
const auto ORDER = hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");

// Views the text's bytes without copying, so the text must outlive the span.
std::span<const std::uint8_t> span_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(DeviceKeys, LooksUpWithoutCreatingThenCreatesOnce) {
  FakeSession s;
  // Create::Never only looks up: with no items it succeeds, gives no key and adds nothing.
  auto none = s.keys.public_key(Create::Never);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(s.items.all().empty());

  auto made = s.keys.public_key(Create::IfMissing);
  ASSERT_TRUE(made && *made) << (made ? "" : made.error().message);
  // 65 bytes starting with 0x04 is the uncompressed point.
  EXPECT_EQ((*made)->point.size(), 65u);
  EXPECT_EQ((*made)->point[0], 0x04);
  EXPECT_EQ((*made)->store, KeyStore::Keychain);
  EXPECT_EQ(s.keychain_keys(), 1u);

  // A second IfMissing call finds the stored key and makes no other.
  auto again = s.keys.public_key(Create::IfMissing);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->point, (*made)->point);
  EXPECT_EQ(s.keychain_keys(), 1u);

  auto text = native::session::device_key(s.services);
  ASSERT_TRUE(text);
  // 87 characters is the 65-byte point in unpadded base64url (65 × 4 / 3 rounded up). The leading
  // 0x04 puts 000001 in the first six bits, which is B.
  EXPECT_EQ(text->key.size(), 87u);
  EXPECT_EQ(text->key[0], 'B');
  EXPECT_EQ(unb64url(text->key), (*made)->point);
  EXPECT_EQ(native::session::key_store_text(text->store), "keychain");
}

TEST(DeviceKeys, SignaturesVerifyAgainstThePublicPoint) {
  FakeSession s;
  auto key = s.keys.public_key(Create::IfMissing);
  ASSERT_TRUE(key && *key);
  // An empty, a one-byte and a long message. Each signature verifies, and the same signature over
  // a changed message fails.
  for (const std::string& message : {std::string(), std::string("a"), std::string(1000, 'm')}) {
    auto sig = s.keys.sign(span_of(message));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(es256_verify((*key)->point, message, *sig));
    EXPECT_FALSE(es256_verify((*key)->point, message + "x", *sig));
  }
}

TEST(DeviceKeys, SigningWithoutAKeyIsNoSession) {
  FakeSession s;
  // Signing with no key stored fails with no_session.
  auto sig = s.keys.sign(span_of("m"));
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().code, ErrorCode::no_session);
  EXPECT_EQ(sig.error().message, "nobody is signed in on this device");
}

TEST(DeviceKeys, NoEnclaveKeyIsEverUsedButRemovalClearsBothLabels) {
  FakeSession s;
  // Lookup ignores a valid scalar under the enclave label, and creation makes a keychain key
  // beside it.
  s.items.put(ENCLAVE, RFC6979_SCALAR);
  auto none = s.keys.public_key(Create::Never);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());  // never reported as "secure-enclave"
  auto made = s.keys.public_key(Create::IfMissing);
  ASSERT_TRUE(made && *made);
  EXPECT_EQ((*made)->store, KeyStore::Keychain);
  EXPECT_FALSE(native::session::linux::enclave_present());

  // remove succeeds and leaves no item under either label.
  ASSERT_TRUE(s.keys.remove());
  EXPECT_TRUE(s.items.all().empty());
}

TEST(DeviceKeys, RemovalTakesEveryKeyAndUnreadableItems) {
  FakeSession s;
  // Removing with nothing stored succeeds.
  ASSERT_TRUE(s.keys.remove());  // nothing there
  for (int i = 0; i < 3; ++i) s.items.put(KEYCHAIN, RFC6979_SCALAR);
  // An item that isn't a key is removed along with the three copies of the key.
  s.items.put(KEYCHAIN, bytes_of("not a key"));
  ASSERT_TRUE(s.keys.remove());
  EXPECT_TRUE(s.items.all().empty());
}

TEST(DeviceKeys, TheStoredScalarGivesItsPublicPoint) {
  FakeSession s;
  // With the known scalar stored, lookup derives the matching public point, and a signature made
  // with it verifies against that point.
  s.items.put(KEYCHAIN, RFC6979_SCALAR);
  auto key = s.keys.public_key(Create::Never);
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->point, RFC6979_POINT);
  auto sig = s.keys.sign(span_of("sample"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(es256_verify(RFC6979_POINT, "sample", *sig));
}

TEST(DeviceKeys, ItemsWithoutAP256ScalarAreSkipped) {
  // Adding one to the last byte of the order gives n + 1, since that byte is not 0xff.
  auto above = ORDER;
  above.back() = static_cast<std::uint8_t>(above.back() + 1);
  // The rejected kinds: not 32 bytes long, zero, n itself and values above n. A usable scalar is
  // 32 bytes and lies between 1 and n − 1.
  const std::vector<std::uint8_t> not_keys[] = {
      bytes_of("garbage"),
      std::vector<std::uint8_t>(31, 1),
      std::vector<std::uint8_t>(33, 1),
      std::vector<std::uint8_t>(48, 1),
      std::vector<std::uint8_t>(32, 0),
      ORDER,
      above,
      std::vector<std::uint8_t>(32, 0xff),
  };
  FakeSession s;
  for (const auto& bytes : not_keys) s.items.put(KEYCHAIN, bytes);
  auto none = s.keys.public_key(Create::Never);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Signing finds no usable key either, and fails.
  EXPECT_FALSE(s.keys.sign(span_of("m")));

  // The last number below n is a key; creation adds a key beside the refused items.
  auto last = ORDER;
  // n − 1, the largest valid scalar, which lookup accepts.
  last.back() = static_cast<std::uint8_t>(last.back() - 1);
  s.items.put(KEYCHAIN, last);
  auto found = s.keys.public_key(Create::Never);
  ASSERT_TRUE(found && *found);
  // Clears everything, then seeds only the bad items again, so creation has to add a new key.
  ASSERT_TRUE(s.keys.remove());
  for (const auto& bytes : not_keys) s.items.put(KEYCHAIN, bytes);
  auto made = s.keys.public_key(Create::IfMissing);
  ASSERT_TRUE(made && *made);
  // The bad items stay, and exactly one key was added beside them.
  EXPECT_EQ(s.keychain_keys(), std::size(not_keys) + 1);
  auto sig = s.keys.sign(span_of("m"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(es256_verify((*made)->point, "m", *sig));
}

TEST(DeviceKeys, StoreFailuresMapToTheirMessages) {
  struct Case {
    const char* what;
    std::function<void(MemoryItems&)> arrange;
    std::function<native::NativeError(FakeSession&)> act;
    ErrorCode code;
    std::string message;
  };
  // Each act runs one key operation and returns the error it gave.
  auto lookup = [](FakeSession& s) { return s.keys.public_key(Create::Never).error(); };
  auto create = [](FakeSession& s) { return s.keys.public_key(Create::IfMissing).error(); };
  auto sign = [](FakeSession& s) { return s.keys.sign(span_of("m")).error(); };
  auto remove = [](FakeSession& s) { return s.keys.remove().error(); };
  // A not_supported store error maps to the message about needing a running Secret Service. Any
  // other error maps to an os_error whose message says whether the key could not be read, made or
  // deleted.
  const Case cases[] = {
      {"lookup, no service", [](MemoryItems& i) { i.fail_find = unavailable(); }, lookup,
       ErrorCode::not_supported, "the device key needs a running Secret Service"},
      {"lookup", [](MemoryItems& i) { i.fail_find = failed(); }, lookup, ErrorCode::os_error,
       "the device key could not be read"},
      {"sign lookup", [](MemoryItems& i) { i.fail_find = failed(); }, sign, ErrorCode::os_error,
       "the device key could not be read"},
      {"create", [](MemoryItems& i) { i.fail_add = failed(); }, create, ErrorCode::os_error,
       "the device key could not be made"},
      {"create, no service", [](MemoryItems& i) { i.fail_add = unavailable(); }, create,
       ErrorCode::not_supported, "the device key needs a running Secret Service"},
      {"remove",
       [](MemoryItems& i) {
         // An item is seeded so removal has something to delete when the store's remove fails.
         i.put(KEYCHAIN, bytes_of("k"));
         i.fail_remove = failed();
       },
       remove, ErrorCode::os_error, "the device key could not be deleted"},
      {"remove lookup", [](MemoryItems& i) { i.fail_find = failed(); }, remove, ErrorCode::os_error,
       "the device key could not be read"},
  };
  for (const auto& c : cases) {
    FakeSession s;
    c.arrange(s.items);
    const auto e = c.act(s);
    EXPECT_EQ(e.code, c.code) << c.what;
    EXPECT_EQ(e.message, c.message) << c.what;
    ASSERT_TRUE(e.os.has_value()) << c.what;
    // The fake's OS code is kept on the mapped error: 2 from unavailable, 7 from failed.
    EXPECT_EQ(e.os->code, c.code == ErrorCode::not_supported ? 2 : 7) << c.what;
  }
  // Nothing is made when the store cannot add.
  FakeSession s;
  // When add fails, creation fails and leaves the store empty.
  s.items.fail_add = failed();
  EXPECT_FALSE(s.keys.public_key(Create::IfMissing));
  EXPECT_TRUE(s.items.all().empty());
}

TEST(DeviceKeys, TwoFirstCallsMakeOneKey) {
  FakeSession s;
  // The pause after each lookup gives every thread time to look up before any of them adds, so a
  // single key afterwards shows the backend keeps lookup and add together.
  s.items.find_delay = std::chrono::milliseconds(20);
  std::vector<std::vector<std::uint8_t>> points(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < points.size(); ++i) {
    threads.emplace_back([&, i] {
      auto key = s.keys.public_key(Create::IfMissing);
      // A thread whose call fails leaves its slot empty, which the equality check below then
      // catches.
      if (key && *key) points[i] = (*key)->point;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.keychain_keys(), 1u);
  // Every thread got the same 65-byte point.
  for (const auto& p : points) EXPECT_EQ(p, points[0]);
  EXPECT_EQ(points[0].size(), 65u);
}

}  // namespace
}  // namespace wexo_test
