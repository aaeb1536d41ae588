// The Python sandbox page: who gets it, its headers, and that its policy hash matches its one script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "core/python_sandbox.h"

namespace wexo_desktop::core::python_sandbox {
namespace {

using framework::SchemeRequest;
using framework::SchemeResponse;

// The expected policy is split around the script's hash, so the test can splice in a hash it
// computes itself.
constexpr const char* kPolicyPrefix = "default-src 'none'; script-src '";
constexpr const char* kPolicyRest =
    "' blob: 'wasm-unsafe-eval'; worker-src blob:; connect-src 'none'; img-src 'none'; style-src 'none'; "
    "base-uri 'none'; form-action 'none'";

// Hashes with SHA-256 and encodes with EVP_EncodeBlock, which writes standard padded base64. The
// 32 digest bytes become 44 characters ending in one '=', which fit the 64-byte buffer along with
// its NUL. The returned count leaves the NUL out.
std::string sha256_base64(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Keeps header order and duplicates, so the tests can compare the exact sequence.
std::vector<std::string> header_names(const SchemeResponse& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.name);
  return names;
}

// Returns the first header whose name matches exactly, case included, or nullptr. The pointer
// points into r and is valid only while r lives.
const std::string* header(const SchemeResponse& r, const std::string& name) {
  for (const auto& h : r.headers)
    if (h.name == name) return &h.value;
  return nullptr;
}

// The policy text of the page's meta element.
std::string meta_policy() {
  // Takes the text from the end of the marker to the next double quote, or returns empty when the
  // marker is missing.
  const std::string page(PAGE);
  const std::string marker = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  auto start = page.find(marker);
  if (start == std::string::npos) return {};
  start += marker.size();
  return page.substr(start, page.find('"', start) - start);
}

// Only url and method are set; other fields keep their defaults, so a test that needs window_label
// sets it itself.
SchemeRequest request(std::string url, std::string method = "GET") {
  SchemeRequest r;
  r.url = std::move(url);
  r.method = std::move(method);
  return r;
}

// The text of the page's one inline script.
std::string inline_script() {
  // Uses the first opening and the first closing tag; 8 is the length of "<script>". Returns empty
  // if either tag is missing or they are out of order.
  const std::string page(PAGE);
  auto open = page.find("<script>");
  auto close = page.find("</script>");
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  return page.substr(open + 8, close - open - 8);
}

// The page is rebuilt from its own two extracted parts, so every byte outside the policy and the
// script must match this template exactly.
TEST(Page, StructureInOrder) {
  const std::string expected =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
      meta_policy() + "\">\n<title>Wexo Python sandbox</title>\n<script>" + inline_script() +
      "</script>\n</head>\n</html>\n";
  EXPECT_EQ(std::string(PAGE), expected);
  EXPECT_TRUE(inline_script().starts_with("\"use strict\";"));
  // The first and last "<script" positions coincide only when there is at most one, so a second
  // script element fails.
  EXPECT_EQ(std::string(PAGE).find("<script"), std::string(PAGE).rfind("<script"));
}

TEST(Page, PolicyHashIsTheHashOfTheInlineScript) {
  const std::string script = inline_script();
  ASSERT_FALSE(script.empty());
  // The policy admits this script by its hash, so any edit to the script needs a new hash in the
  // meta element.
  EXPECT_EQ(meta_policy(), kPolicyPrefix + ("sha256-" + sha256_base64(script)) + kPolicyRest);
}

// Only a GET of the root address for the "main" label gets the page. Method, label and host match
// case-sensitively, and a port, a query (even an empty one), extra path or another scheme is
// refused.
TEST(Respond, ServesTheExactAddressToMainOnly) {
  struct Case {
    const char* label;
    const char* method;
    const char* url;
    int status;
  } cases[] = {
      {"main", "GET", "wexo-python://localhost/", 200},
      {"main", "GET", "wexo-python://localhost", 200},       // an empty path reads as "/"
      {"main", "GET", "wexo-python://localhost/#top", 200},  // a fragment is not part of the request
      {"main", "GET", "wexo-python://localhost/?", 404},
      {"main", "GET", "wexo-python://localhost/?a=1", 404},
      {"main", "GET", "wexo-python://localhost/index.html", 404},
      {"main", "GET", "wexo-python://localhost//", 404},
      {"main", "GET", "wexo-python://localhost:80/", 404},
      {"main", "GET", "wexo-python://localhost:/", 404},
      {"main", "GET", "wexo-python://LOCALHOST/", 404},
      {"main", "GET", "wexo-python://localhost.example/", 404},
      {"main", "GET", "wexo-python://127.0.0.1/", 404},
      {"main", "GET", "wexo-python:///", 404},
      {"main", "GET", "wexo-python:/", 404},
      {"main", "GET", "wexo://localhost/", 404},
      {"main", "GET", "https://localhost/", 404},
      {"main", "GET", "", 404},
      {"main", "POST", "wexo-python://localhost/", 404},
      {"main", "HEAD", "wexo-python://localhost/", 404},
      {"main", "get", "wexo-python://localhost/", 404},
      {"other", "GET", "wexo-python://localhost/", 404},
      {"Main", "GET", "wexo-python://localhost/", 404},
      {"", "GET", "wexo-python://localhost/", 404},
  };
  for (const auto& c : cases) {
    auto r = respond(c.label, request(c.url, c.method));
    EXPECT_EQ(r.status, c.status) << c.label << " " << c.method << " " << c.url;
    if (c.status == 200) {
      EXPECT_EQ(std::string(r.body.begin(), r.body.end()), std::string(PAGE)) << c.url;
    } else {
      // A refusal carries no body and no Content-Type.
      EXPECT_TRUE(r.body.empty()) << c.url;
      EXPECT_EQ(header(r, "Content-Type"), nullptr) << c.url;
    }
  }
}

TEST(Respond, SecurityHeadersOnEveryAnswer) {
  // The header policy is the meta policy plus frame-ancestors, which browsers ignore in a meta
  // element; it allows framing only by the app's own origin.
  const std::string csp = meta_policy() + "; frame-ancestors wexo://localhost";
  EXPECT_EQ(policy_header(), csp);

  auto ok = respond("main", request("wexo-python://localhost/"));
  auto refused = respond("other", request("wexo-python://localhost/"));
  // Headers come in a fixed order. A refusal gets the same security headers and lacks only
  // Content-Type.
  EXPECT_EQ(header_names(ok), (std::vector<std::string>{"Content-Security-Policy", "X-Content-Type-Options",
                                                        "Cache-Control", "Referrer-Policy", "Content-Type"}));
  EXPECT_EQ(header_names(refused),
            (std::vector<std::string>{"Content-Security-Policy", "X-Content-Type-Options", "Cache-Control",
                                      "Referrer-Policy"}));
  for (const auto* r : {&ok, &refused}) {
    EXPECT_EQ(*header(*r, "Content-Security-Policy"), csp);
    EXPECT_EQ(*header(*r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(*header(*r, "Cache-Control"), "no-store");
    EXPECT_EQ(*header(*r, "Referrer-Policy"), "no-referrer");
  }
  EXPECT_EQ(*header(ok, "Content-Type"), "text/html; charset=utf-8");
}

TEST(Protocol, UsesTheRequestingWebViewsLabel) {
  auto r = request("wexo-python://localhost/");
  r.window_label = "main";
  // protocol takes the label from the request's window_label, so another webview's request for the
  // same address is refused.
  EXPECT_EQ(protocol(r).status, 200);
  r.window_label = "settings";
  EXPECT_EQ(protocol(r).status, 404);
}

}  // namespace
}  // namespace wexo_desktop::core::python_sandbox
