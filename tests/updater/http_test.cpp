// HTTPS against the local update server: bodies and their totals, each fault path, limits and trust.
#include <gtest/gtest.h>

#include <chrono>

#include "framework/updater/http.h"
#include "support.h"

namespace framework::updater {
namespace {

using namespace updater_test;
using namespace std::chrono_literals;

struct Got {
  Result<Bytes> body;
  std::optional<std::optional<std::uint64_t>> total;  // outer: on_start ran
  std::uint64_t pieces = 0;
};

Got fetch(const std::string& url, ClientSettings settings, std::uint64_t limit = 1 << 24) {
  Got got{fail(Error("not run")), std::nullopt, 0};
  Progress progress;
  progress.on_start = [&](std::optional<std::uint64_t> total) { got.total = total; };
  progress.on_data = [&](std::span<const std::uint8_t> piece) { got.pieces += piece.size(); };
  auto address = url::parse(url);
  if (!address) return got;
  got.body = get(*address, settings, Limit{limit, "too large"}, progress);
  return got;
}

class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    found = server();
    if (!found) GTEST_SKIP() << "no update server: run through scripts/test";
    ASSERT_FALSE(found->url.empty()) << "scripts/test-services.d/update_server.sh did not start it";
    dir = found->folder("http");
    content.resize(700 * 1000);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 / 7);
    write_file(dir / "file", content);
    trusted.extra_ca_file = found->ca;
  }
  std::string url(const std::string& kind) const {
    return found->url + "/" + kind + "/" + dir.filename().string() + "/file";
  }

  std::optional<Server> found;
  fs::path dir;
  std::string content;
  ClientSettings trusted;
};

TEST_F(Http, BodiesAndTheirTotals) {
  auto whole = fetch(url("files"), trusted);
  ASSERT_TRUE(whole.body) << whole.body.error().message;
  EXPECT_EQ(std::string(whole.body->begin(), whole.body->end()), content);
  EXPECT_EQ(whole.total, std::make_optional(std::optional<std::uint64_t>(content.size())));
  EXPECT_EQ(whole.pieces, content.size());

  auto unsized = fetch(url("nolength"), trusted);
  ASSERT_TRUE(unsized.body) << unsized.body.error().message;
  EXPECT_EQ(unsized.body->size(), content.size());
  EXPECT_EQ(unsized.total, std::make_optional(std::optional<std::uint64_t>()));

  // A large body with memory taken up front, which a helper thread faults in ahead of the bytes.
  std::string large(12 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>(i >> 12);
  write_file(dir / "large", large);
  auto reserved = get(*url::parse(found->url + "/files/" + dir.filename().string() + "/large"), trusted,
                      Limit{large.size(), "too large", large.size()});
  ASSERT_TRUE(reserved) << reserved.error().message;
  EXPECT_TRUE(std::string(reserved->begin(), reserved->end()) == large);

  // The certificate names localhost as well as 127.0.0.1.
  const auto port = found->url.substr(found->url.rfind(':'));
  auto by_name = fetch("https://localhost" + port + "/files/" + dir.filename().string() + "/file", trusted);
  EXPECT_TRUE(by_name.body) << by_name.body.error().message;
}

TEST_F(Http, FaultsAreFailures) {
  ClientSettings strict = trusted;
  strict.follow_redirects = false;
  struct Case {
    const char* name;
    std::string url;
    ClientSettings settings;
    std::uint64_t limit;
    std::string message;  // its start
  } cases[] = {
      {"404", found->url + "/files/" + dir.filename().string() + "/missing", trusted, 1 << 24,
       "the server answered 404"},
      {"unknown path", found->url + "/elsewhere", trusted, 1 << 24, "the server answered 404"},
      {"redirect not followed", url("redirect"), strict, 1 << 24,
       "the server answered 302, a redirect, which is not followed"},
      {"cut body", url("cut"), trusted, 1 << 24, "transfer closed with"},
      {"past the limit", url("files"), trusted, 1000, "too large"},
      {"past the limit, unsized", url("nolength"), trusted, 1000, "too large"},
      {"untrusted certificate", url("files"), ClientSettings{}, 1 << 24, "SSL certificate problem"},
      {"a redirect to plain http", url("location") + "?http://127.0.0.1:1/", trusted, 1 << 24,
       "the server answered 302, a redirect to no https address"},
      {"endless redirects", url("location") + "?", trusted, 1 << 24,
       "the server redirected more than 10 times"},
      {"plain http", "http://127.0.0.1:1/", trusted, 1 << 24, "the address is not an https address"},
  };
  for (const auto& c : cases) {
    auto got = fetch(c.url, c.settings, c.limit);
    ASSERT_FALSE(got.body) << c.name;
    EXPECT_TRUE(got.body.error().message.starts_with(c.message))
        << c.name << ": " << got.body.error().message;
  }
  // Framing the body's end cannot be read from is an error, however libcurl would read it (it refuses
  // some itself).
  for (const char* length : {"abc", "700000x", "7%2000", "%2B700000", "0x10", "-1", "700000,%20700000"}) {
    auto got = fetch(url("badlength") + "?" + length, trusted);
    ASSERT_FALSE(got.body) << length;
    EXPECT_NE(got.body.error().message.find("Content-Length"), std::string::npos)
        << length << ": " << got.body.error().message;
  }
  auto followed = fetch(url("redirect"), trusted);
  ASSERT_TRUE(followed.body) << followed.body.error().message;
  EXPECT_EQ(followed.body->size(), content.size());
}

TEST_F(Http, TheAddressFetchedIsTheOneOurParserRead) {
  // Each address is the file on the server as our parser reads it; read another way it names the decoy
  // or nothing. Redirect targets are read the same way.
  const std::string server = found->url.substr(std::string("https://").size());  // 127.0.0.1:<port>
  const std::string port = server.substr(server.rfind(':'));
  const std::string decoy = found->decoy.substr(std::string("https://").size());  // localhost:<port>
  const std::string file = "/files/" + dir.filename().string() + "/file";
  const std::string forms[] = {
      "https://" + server + "\\@" + decoy + "/.." + file,
      "https://" + server + "/files/" + dir.filename().string() + "/fi\tle",
      "https://127.0.0\n.1" + port + file,
      "https://%31%32%37.0.0.%31" + port + file,
      "https://u:p@" + decoy + "@" + server + file,  // the first '@' is the password's own
      "https://u:p%40" + decoy + "@" + server + file,
  };
  const std::string decoy_before = read_file(found->decoy_log);
  for (const auto& form : forms) {
    auto direct = fetch(form, trusted);
    ASSERT_TRUE(direct.body) << form << ": " << direct.body.error().message;
    EXPECT_EQ(direct.body->size(), content.size()) << form;
    // The same text as a redirect's Location, byte for byte (a line feed would end the header).
    if (form.find('\n') != std::string::npos) continue;
    std::string encoded;
    for (const char c : form) {
      static const char* hex = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(c);
      encoded += {'%', hex[byte >> 4], hex[byte & 15]};
    }
    auto redirected = fetch(url("location") + "?" + encoded, trusted);
    ASSERT_TRUE(redirected.body) << form << ": " << redirected.body.error().message;
    EXPECT_EQ(redirected.body->size(), content.size()) << form;
  }
  EXPECT_EQ(read_file(found->decoy_log), decoy_before) << "the decoy was reached";
}

TEST_F(Http, AnIdleTransferEnds) {
  // Long enough for the first bytes to come on a loaded machine (the TLS set-up counts, under ASan while
  // the other suites start), short enough for a quick suite.
  ClientSettings quick = trusted;
  quick.idle_timeout = 10s;
  const auto start = std::chrono::steady_clock::now();
  auto got = fetch(url("stall"), quick);
  ASSERT_FALSE(got.body);
  EXPECT_EQ(got.body.error().message, "nothing arrived for 10 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
  EXPECT_TRUE(got.total.has_value()) << "the answer's head never came";
  EXPECT_EQ(got.pieces, 1024u);
}

}  // namespace
}  // namespace framework::updater
