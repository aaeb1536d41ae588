// Signatures: our verifier against `minisign -V` on every kind of good and bad signature, and its texts.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

#include "framework/updater/minisign.h"
#include "support.h"
#include "temp_dir.h"

namespace framework::updater::minisign {
namespace {

using namespace updater_test;

// Splits text on '\n' and drops the separators. A final '\n' adds no empty line, and a last line
// without one is still kept: "a\nb\n" and "a\nb" both give {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// Puts the separator after every part, the last one included, so joined(lines(s)) gives back s
// when s ended with '\n'.
std::string joined(const std::vector<std::string>& parts, const std::string& end = "\n") {
  std::string out;
  for (const auto& p : parts) out += p + end;
  return out;
}

// The output is first sized to the input length, which is always enough because base64 decodes to
// three quarters of its size. It is then cut back to the real byte count.
std::string decode(const std::string& b64) {
  std::string out(b64.size(), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  // EVP_DecodeBlock counts the padding's bytes too.
  const std::size_t padding = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  // A 74-byte line encodes to 100 characters ending in one '='. EVP_DecodeBlock returns 75, and
  // taking off the padding leaves 74. A 64-byte line ends in "==", gives 66, and leaves 64.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string encode(const std::string& bytes) {
  // 4 characters for each group of 3 bytes, rounded up, plus one for the NUL that EVP_EncodeBlock
  // writes. The NUL is not counted in n, so the resize drops it: 74 bytes give a buffer of 101 and
  // a text of 100.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Changes the bytes of line `index` of a signature (base64) through `edit`.
std::string edit_line(const std::string& sig, std::size_t index, std::size_t length,
                      const std::function<void(std::string&)>& edit) {
  auto parts = lines(sig);
  std::string bytes = decode(parts[index]);
  EXPECT_EQ(bytes.size(), length);
  edit(bytes);
  parts[index] = encode(bytes);
  return joined(parts);
}

std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Each case is judged twice, by minisign -V through its exit status and by verify, and both must
// agree with the case's expected result. Changing the untrusted comment and using CR LF line ends
// are both accepted. "another key under our key id" puts our key id into the other key's
// signature, so only the signature check itself can refuse it.
TEST(Minisign, AgreesWithTheMinisignToolOnEveryCase) {
  wexo_test::TempDir dir("wexo-minisign");
  const Key ours = build_key();
  const Key other = new_key(dir.path());
  const fs::path data = dir.path() / "update.tar.zst";
  std::string bytes(100 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  write_file(data, bytes);
  const fs::path empty = dir.path() / "empty";
  write_file(empty, "");

  const std::string prehashed = sign(ours, data);
  const std::string legacy = sign(ours, data, SignKind::Legacy);
  const std::string by_other = sign(other, data);
  const std::string of_empty = sign(ours, empty);
  const auto parts = lines(prehashed);
  std::string flipped = bytes;
  // Flips one bit at offset 5000 so the data keeps its length but differs.
  flipped[5000] = static_cast<char>(flipped[5000] ^ 1);

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    bool good;
  } cases[] = {
      {"prehashed", prehashed, bytes, true},
      {"legacy", legacy, bytes, true},
      {"empty file", of_empty, "", true},
      {"line ends CR LF", joined(lines(prehashed), "\r\n"), bytes, true},
      {"untrusted comment changed", "untrusted comment: anything\n" + joined({parts[1], parts[2], parts[3]}),
       bytes, true},
      {"prehashed over other bytes", prehashed, flipped, false},
      {"legacy over other bytes", legacy, flipped, false},
      {"prehashed over a cut file", prehashed, bytes.substr(0, bytes.size() - 1), false},
      {"another key", by_other, bytes, false},
      {"another key under our key id",
       edit_line(by_other, 1, 74, [&](std::string& b) { b.replace(2, 8, decode(parts[1]).substr(2, 8)); }),
       bytes, false},
      {"forged trusted comment",
       [&] {
         auto forged = parts;
         // Only the trusted comment changes, while the global signature line stays. That line
         // covers the comment, so it no longer verifies.
         forged[2] = "trusted comment: timestamp:9999999999\tfile:update";
         return joined(forged);
       }(),
       bytes, false},
      {"global signature changed", edit_line(prehashed, 3, 64, [](std::string& b) { b[10] ^= 1; }), bytes,
       false},
      {"signature changed", edit_line(prehashed, 1, 74, [](std::string& b) { b[20] ^= 1; }), bytes, false},
      {"legacy marked prehashed", edit_line(legacy, 1, 74, [](std::string& b) { b[1] = 'D'; }), bytes, false},
      {"prehashed marked legacy", edit_line(prehashed, 1, 74, [](std::string& b) { b[1] = 'd'; }), bytes,
       false},
      {"unknown algorithm", edit_line(prehashed, 1, 74, [](std::string& b) { b[1] = 'x'; }), bytes, false},
      {"no trusted comment", joined({parts[0], parts[1]}), bytes, false},
      {"not a signature", "hello\n", bytes, false},
  };

  // The key is read from the setting form, the same path the updater uses, while minisign reads
  // the public key file ours.pub.
  auto key = PublicKey::from_setting(ours.setting());
  ASSERT_TRUE(key) << key.error().message;
  for (const auto& c : cases) {
    // Every case rewrites the same two files before minisign reads them.
    const fs::path sig = dir.path() / "case.minisig";
    const fs::path file = dir.path() / "case.data";
    write_file(sig, c.signature);
    write_file(file, c.data);
    auto tool =
        run({"minisign", "-V", "-q", "-p", ours.pub.string(), "-m", file.string(), "-x", sig.string()});
    auto mine = verify(*key, c.signature, span_of(c.data));
    EXPECT_EQ(tool.status == 0, c.good) << c.name << ": minisign says " << tool.err;
    EXPECT_EQ(mine.has_value(), c.good) << c.name << ": " << (mine ? "" : mine.error().message);
  }
}

TEST(Minisign, FailuresSayWhich) {
  wexo_test::TempDir dir("wexo-minisign");
  const Key ours = build_key();
  const Key other = new_key(dir.path());
  const fs::path data = dir.path() / "update";
  write_file(data, "the update");
  auto key = PublicKey::from_setting(ours.setting());
  auto other_key = PublicKey::from_setting(other.setting());
  ASSERT_TRUE(key && other_key);
  const std::string good = sign(ours, data);
  auto parts = lines(good);
  // The trusted comment is forged but the global signature after it is kept. Only the comment
  // check can fail, so the message names it.
  parts[2] = "trusted comment: forged";

  struct Case {
    std::string signature;
    std::string data;
    std::string message;
  } cases[] = {
      {good, "other bytes", "the update's signature does not match the download"},
      {joined(parts), "the update", "the update's signature has a trusted comment that does not verify"},
      {sign(other, data), "the update",
       "the update was signed with key " + key_id_text(other_key->id) + ", not with the update key " +
           key_id_text(key->id)},
      {"x", "the update", "the update's signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto r = verify(*key, c.signature, span_of(c.data));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  auto trusted = verify(*key, good, span_of("the update"));
  ASSERT_TRUE(trusted);
  // A good signature returns the trusted comment without its "trusted comment: " label.
  EXPECT_EQ(*trusted, "timestamp:0\tfile:update");
}

TEST(Minisign, KeysAreReadFromTheSettingForm) {
  const Key ours = build_key();
  auto key = PublicKey::from_setting(ours.setting());
  ASSERT_TRUE(key);
  // The id in the key file's comment is the one minisign shows.
  EXPECT_NE(read_file(ours.pub).find(key_id_text(key->id)), std::string::npos);
  // The bad keys are: empty, not base64, a comment with no key line, a key line of only two bytes,
  // and a valid key line under a first line with no "untrusted comment:" label. All of them get
  // the same message.
  for (const std::string& bad : {std::string(""), std::string("not base64!"),
                                 encode("untrusted comment: x\n"), encode("untrusted comment: x\nRWQ=\n"),
                                 encode("no comment\n" + lines(read_file(ours.pub))[1] + "\n")}) {
    auto r = PublicKey::from_setting(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "the update key is not a minisign public key");
  }
}

}  // namespace
}  // namespace framework::updater::minisign
