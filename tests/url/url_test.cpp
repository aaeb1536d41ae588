// The URL parser against the public URL test data, plus tables for what that data does not reach (file
// URLs, internationalised hosts with hyphens, the typed record).
#include "framework/url/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/url/round_trip.h"

namespace {

using framework::url::HostKind;
using framework::url::parse;
using framework::url::Url;

// JSON strings in the data may hold lone UTF-16 surrogates, which the URL API sees as U+FFFD after its
// string conversion. nlohmann refuses them, so they are rewritten to \uFFFD before parsing.
std::string replace_lone_surrogates(const std::string& text) {
  auto unit_at = [&](std::size_t i) -> int {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::stoi(text.substr(i + 2, 4), nullptr, 16);
  };
  std::string out;
  out.reserve(text.size());
  // Each backslash starts an escape that is handled as a whole, so the loop always resumes after
  // the escape and never inside one.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    const int unit = unit_at(i);
    if (unit < 0) {  // another escape: copy it with the escaped character
      out.append(text, i, 2);
      ++i;
      continue;
    }
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    // The unit after this one decides whether a high surrogate has its partner; at the end of the
    // text unit_at gives -1, which is no low surrogate.
    const int next = unit_at(i + 6);
    if (high && next >= 0xDC00 && next <= 0xDFFF) {
      out.append(text, i, 12);
      i += 11;
    } else {
      out += (high || low) ? std::string("\\uFFFD") : text.substr(i, 6);
      i += 5;
    }
  }
  return out;
}

nlohmann::json load_test_data() {
  // WEXO_TEST_DATA_DIR must be a string defined at build time; the file is opened in binary mode
  // so its bytes reach the surrogate rewrite unchanged.
  std::ifstream file(std::string(WEXO_TEST_DATA_DIR) + "/urltestdata.json", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(text.str()));
}

const nlohmann::json& test_data() {
  // The function-local static loads and parses the file once, on the first call, and both data
  // tests then share that one JSON array.
  static const nlohmann::json data = load_test_data();
  return data;
}

// Parses a case the way the URL constructor does: the base first, which must itself parse.
std::optional<Url> parse_case(const nlohmann::json& c) {
  const auto input = c.at("input").get<std::string>();
  // A null base means the input must parse on its own; otherwise the base text is passed to the
  // parse overload that takes it as a string.
  if (c.at("base").is_null()) return parse(input);
  return parse(input, c.at("base").get<std::string>());
}

std::string describe(const nlohmann::json& c) {
  // dump() writes the values as JSON, so an empty input shows as "" and control characters appear
  // escaped in the trace.
  return "input " + c.at("input").dump() + " base " + c.at("base").dump();
}

TEST(UrlTestData, EveryCaseMatches) {
  std::size_t cases = 0;
  for (const auto& c : test_data()) {
    // The data array mixes plain strings with case objects; only the objects are cases, and only
    // they are counted.
    if (c.is_string()) continue;  // a comment
    ++cases;
    SCOPED_TRACE(describe(c));
    const auto url = parse_case(c);
    if (c.value("failure", false)) {
      // gtest evaluates the streamed message only when the expectation fails, which here means url
      // holds a value, so href() is called only on a URL that parsed.
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    // A fatal failure returns from the test, so the first expected success that does not parse
    // stops all the cases after it.
    ASSERT_TRUE(url.has_value()) << "expected " << c.at("href");
    EXPECT_EQ(url->href(), c.at("href").get<std::string>());
    EXPECT_EQ(url->protocol(), c.at("protocol").get<std::string>());
    EXPECT_EQ(url->username(), c.at("username").get<std::string>());
    EXPECT_EQ(url->password(), c.at("password").get<std::string>());
    EXPECT_EQ(url->host(), c.at("host").get<std::string>());
    EXPECT_EQ(url->hostname(), c.at("hostname").get<std::string>());
    EXPECT_EQ(url->port(), c.at("port").get<std::string>());
    EXPECT_EQ(url->pathname(), c.at("pathname").get<std::string>());
    EXPECT_EQ(url->search(), c.at("search").get<std::string>());
    EXPECT_EQ(url->hash(), c.at("hash").get<std::string>());
    // Only some cases give an origin, so origin() is compared only where the data includes one.
    if (c.contains("origin")) {
      EXPECT_EQ(url->origin(), c.at("origin").get<std::string>());
    }
  }
  // Without this check, a missing or empty data file would let the loop pass with nothing tested.
  EXPECT_GT(cases, 0u) << "no cases read from the test data";
}

TEST(UrlTestData, SerialisationsParseBackToTheSameUrl) {
  for (const auto& c : test_data()) {
    if (c.is_string()) continue;
    const auto input = c.at("input").get<std::string>();
    std::optional<Url> base;
    // The base is parsed separately because round_trip_error takes a parsed Url; if the base does
    // not parse, base stays empty and the input is tried without a base.
    if (!c.at("base").is_null()) base = parse(c.at("base").get<std::string>());
    // Cases marked as failures pass this check as well, because round_trip_error returns empty for
    // input that does not parse.
    EXPECT_EQ(url_testing::round_trip_error(input, base ? &*base : nullptr), "") << describe(c);
  }
}

// One row of a hand-written table: the input, an optional base, and the expected href, where null
// means the parse must fail.
struct Case {
  const char* input;
  const char* base;  // nullptr: none
  const char* href;  // nullptr: failure
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("input ") + c.input + " base " + (c.base ? c.base : "(none)"));
    // The base is passed as a string_view, so the overload that parses the base text is chosen, as
    // in parse_case.
    const auto url = c.base ? parse(c.input, std::string_view(c.base)) : parse(c.input);
    if (!c.href) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    // This fatal check returns only from expect_cases, so the rest of that table is skipped but
    // the calling test goes on.
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), c.href);
    // The href is round-tripped without a base: a serialised URL must be absolute and must not
    // need the base it was resolved against.
    EXPECT_EQ(url_testing::round_trip_error(url->href()), "");
  }
}

// The WPT data has no file URLs.
TEST(UrlFile, DriveLettersHostsAndBases) {
  const char* base = "file:///tmp/mock/path";
  expect_cases({
      {"file:///C:/a/b", nullptr, "file:///C:/a/b"},
      {"file://localhost/x", nullptr, "file:///x"},
      {"file://LOCALHOST", nullptr, "file:///"},
      {"file://test", nullptr, "file://test/"},
      {"file://Example.NET/C:/", nullptr, "file://example.net/C:/"},
      {"file://1.2.3.4/C:/", nullptr, "file://1.2.3.4/C:/"},
      {"file://[1::8]/C:/", nullptr, "file://[1::8]/C:/"},
      {"file://C|/x", nullptr, "file:///C:/x"},
      {"file:/C|/", nullptr, "file:///C:/"},
      {"  File:c|////foo\\bar.html", nullptr, "file:///c:////foo/bar.html"},
      {"file:///C:/../..", nullptr, "file:///C:/"},
      {"file:///C|/..", nullptr, "file:///C:/"},
      {"file:///a/C:", nullptr, "file:///a/C:"},
      {"file:?q=v", nullptr, "file:///?q=v"},
      {"file:#frag", nullptr, "file:///#frag"},
      {"file://h:80/", nullptr, nullptr},
      {"file://a b/", nullptr, nullptr},
      {"file:c:\\foo\\bar.html", base, "file:///c:/foo/bar.html"},
      {"C|/foo/bar", base, "file:///C:/foo/bar"},
      {"/C|\\foo\\bar", base, "file:///C:/foo/bar"},
      {"//C|/foo/bar", base, "file:///C:/foo/bar"},
      {"//server/file", base, "file://server/file"},
      {"\\\\server\\file", base, "file://server/file"},
      {"/\\server/file", base, "file://server/file"},
      {"//", base, "file:///"},
      {"///test", base, "file:///test"},
      {"test", base, "file:///tmp/mock/test"},
      {"file:test", base, "file:///tmp/mock/test"},
      {"?x", base, "file:///tmp/mock/path?x"},
      {"#x", base, "file:///tmp/mock/path#x"},
      {"", base, "file:///tmp/mock/path"},
      {"/", "file:///C:/a/b", "file:///C:/"},
      {"/d:", "file:///C:/a/b", "file:///d:"},
      {"..", "file:///C:/", "file:///C:/"},
      {"x", "file://host/dir/file", "file://host/dir/x"},
  });
}

// Each row checks the expected href and also that the href parses back to the same URL.
TEST(UrlHost, InternationalDomainsBeyondTheSharedData) {
  expect_cases({
      {"http://\xC3\xB1.com/", nullptr, "http://xn--ida.com/"},
      {"http://xn--IDA.com/", nullptr, "http://xn--ida.com/"},
      {"http://%C3%B1.com/", nullptr, "http://xn--ida.com/"},
      {"http://%C3.com/", nullptr, nullptr},    // invalid UTF-8 after decoding
      {"http://\xC3.com/", nullptr, nullptr},   // invalid UTF-8 as given
      {"http://a%00b.com/", nullptr, nullptr},  // NUL is a forbidden domain code point
      {"http://\xC2\xAD/", nullptr, nullptr},   // maps to nothing: empty host
      {"http://xn--/", nullptr, nullptr},       // invalid punycode
      {"http://ex%41mple.com/", nullptr, "http://example.com/"},
      // Hyphens are not checked (CheckHyphens=false), in ASCII and in internationalised labels alike.
      {"http://-x-.com/", nullptr, "http://-x-.com/"},
      {"http://ab--c.com/", nullptr, "http://ab--c.com/"},
      {"http://-\xC3\xB1.com/", nullptr, "http://xn----rga.com/"},
      {"http://\xC3\xB1-.com/", nullptr, "http://xn----qga.com/"},
      {"http://ab--\xC3\xB1.com/", nullptr, "http://xn--ab---jqa.com/"},
      {"http://-x-.\xC3\xB1.com/", nullptr, "http://-x-.xn--ida.com/"},
      {"http://xn--ab---jqa.com/", nullptr, "http://xn--ab---jqa.com/"},
      {"http://xn----rga/", nullptr, "http://xn----rga/"},
      // ASCII punctuation beside non-ASCII letters (STD3 rules are off), also as A-labels.
      {"http://a_\xC3\xB1.com/", nullptr, "http://xn--a_-0ja.com/"},
      {"http://xn--a_-0ja.com/", nullptr, "http://xn--a_-0ja.com/"},
      {"http://xn--&-qga/", nullptr, "http://xn--&-qga/"},
      {"http://xn--a_-9ga.com/", nullptr, nullptr},  // decodes to a mapped (upper-case) label
      {"http://\xE4\xBD\xA8--&--\xE5\xA5\xBD/", nullptr, "http://xn----&---462hm61d/"},
      {"http://xn----&---462hm61d/", nullptr, "http://xn----&---462hm61d/"},
      // Mapping that spells "xn--" makes an A-label, which must then be valid.
      {"http://\xEF\xBD\x98\xEF\xBD\x8E--ida/", nullptr, "http://xn--ida/"},
      {"http://c.XN--NX---\xEF\xBC\x8D-----------httnb/", nullptr, nullptr},
      // Symbols valid in UTS 46 but not in IDNA2008.
      {"http://\xE2\x98\x83.net/", nullptr, "http://xn--n3h.net/"},
      {"http://xn--n3h.net/", nullptr, "http://xn--n3h.net/"},
      {"http://\xF0\x9F\x92\xA9.la/", nullptr, "http://xn--ls8h.la/"},
      // Non-transitional: deviation characters are kept.
      {"http://fa\xC3\x9F.de/", nullptr, "http://xn--fa-hia.de/"},
      {"http://\xCF\x82.gr/", nullptr, "http://xn--3xa.gr/"},
      // Ideographic full stops separate labels.
      {"http://\xC3\xB1\xE3\x80\x82\xC3\xB1/", nullptr, "http://xn--ida.xn--ida/"},
      // Special hosts ending in a number must be IPv4.
      {"http://\xC3\xB1.0x10/", nullptr, nullptr},
      {"http://1.2.3.0x10/", nullptr, "http://1.2.3.16/"},
      {"http://0x/", nullptr, "http://0.0.0.0/"},
      {"http://4294967295/", nullptr, "http://255.255.255.255/"},
      {"http://4294967296/", nullptr, nullptr},
      {"http://1.2.3.4.5/", nullptr, nullptr},
      {"http://1.2.3.4./", nullptr, "http://1.2.3.4/"},
      {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
      {"http://[1:0:2:0:3:0:4:0]/", nullptr, "http://[1:0:2:0:3:0:4:0]/"},
      {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/"},
      {"sc://\xC3\xB1.com/", nullptr, "sc://%C3%B1.com/"},
  });
  // A domain longer than DNS allows is still a domain.
  std::string long_host;
  // Thirty labels of "abcdefghij." make 330 bytes, and the two-byte ñ brings the host to 332 bytes
  // before it is encoded.
  for (int i = 0; i < 30; ++i) long_host += "abcdefghij.";
  long_host += "\xC3\xB1";
  const auto url = parse("http://" + long_host + "/");
  ASSERT_TRUE(url.has_value());
  // Only the final label changes: its two UTF-8 bytes are removed and "xn--ida" is added in their
  // place, while the 330 ASCII bytes stay as they were.
  EXPECT_EQ(url->hostname(), long_host.substr(0, long_host.size() - 2) + "xn--ida");
}

// The rows cover spaces in opaque paths before "?" and "#", "." and ".." segments (including the
// percent-encoded %2e%2E), the differing quote encoding in special and non-special queries, and
// port handling: leading zeros, the special default port and values out of range.
TEST(UrlPath, OpaquePathsAndDotSegments) {
  expect_cases({
      {"sc:a  ?q", nullptr, "sc:a %20?q"},
      {"sc:a #f", nullptr, "sc:a%20#f"},
      {"sc:a b", nullptr, "sc:a b"},
      {"http://h/a/./b/../c/%2e%2E/d", nullptr, "http://h/a/d"},
      {"http://h/a/..", nullptr, "http://h/"},
      {"sc:/.//p", nullptr, "sc:/.//p"},
      {"sc:/..//p", nullptr, "sc:/.//p"},
      {"sc://h/..//p", nullptr, "sc://h//p"},
      {"http://h/\xE2\x82\xAC?\xE2\x82\xAC#\xE2\x82\xAC", nullptr, "http://h/%E2%82%AC?%E2%82%AC#%E2%82%AC"},
      {"http://h/'?'", nullptr, "http://h/'?%27"},
      {"sc://h/'?'", nullptr, "sc://h/'?'"},
      {"http://u:p@h:08080/", nullptr, "http://u:p@h:8080/"},
      {"http://h:0080/", nullptr, "http://h/"},
      {"http://h:65536/", nullptr, nullptr},
      {"http://h:1x/", nullptr, nullptr},
      {"sc://h:0/", nullptr, "sc://h:0/"},
  });
}

// search() gives "" both when the query is absent and when it is empty, so only query() and
// fragment() tell those two cases apart.
TEST(UrlRecord, TypedAccessKeepsAbsentApartFromEmpty) {
  const auto bare = parse("https://example.com/p");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->query().has_value());
  EXPECT_FALSE(bare->fragment().has_value());
  EXPECT_FALSE(bare->port_number().has_value());
  EXPECT_EQ(bare->host_kind(), HostKind::domain);
  EXPECT_TRUE(bare->is_special());

  const auto empty = parse("https://example.com:443/p?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->query(), std::optional<std::string>(""));
  EXPECT_EQ(empty->fragment(), std::optional<std::string>(""));
  EXPECT_EQ(empty->search(), "");
  // The default port 443 is left out of href, but the empty query and empty fragment are both
  // kept.
  EXPECT_EQ(empty->href(), "https://example.com/p?#");
  EXPECT_EQ(empty->serialize_without_fragment(), "https://example.com/p?");

  const auto custom = parse("WeXo://localhost:80/index.html");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->scheme(), "wexo");
  // For the non-special scheme, port 80 is not a default, so port_number() keeps it; the origin is
  // "null" and there is no tuple origin.
  EXPECT_EQ(custom->port_number(), std::optional<std::uint16_t>(80));
  EXPECT_EQ(custom->host_kind(), HostKind::opaque);
  EXPECT_EQ(custom->origin(), "null");
  EXPECT_FALSE(custom->tuple_origin().has_value());

  const auto opaque = parse("about:blank");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->serialized_host().has_value());
  EXPECT_EQ(opaque->host_kind(), HostKind::none);

  const auto empty_host = parse("sc:///x");
  ASSERT_TRUE(empty_host);
  EXPECT_EQ(empty_host->serialized_host(), std::optional<std::string>(""));
  EXPECT_EQ(empty_host->host_kind(), HostKind::empty);

  const auto v6 = parse("http://[::1]:8080/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host_kind(), HostKind::ipv6);
  EXPECT_EQ(v6->hostname(), "[::1]");
  const auto origin = v6->tuple_origin();
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->serialize(), "http://[::1]:8080");
  // Origins compare as parsed values: [0::1] and [::1] are the same address, but the default port
  // 80 differs from 8080.
  EXPECT_EQ(*origin, *parse("http://[0::1]:8080/other")->tuple_origin());
  EXPECT_NE(*origin, *parse("http://[::1]/")->tuple_origin());

  // A blob URL takes its origin from the URL inside it, which gives a tuple origin for https but
  // "null" for ftp.
  EXPECT_EQ(parse("blob:https://a.example:8443/x")->origin(), "https://a.example:8443");
  EXPECT_EQ(parse("blob:ftp://a.example/x")->origin(), "null");
  // A username with an empty password counts as credentials; an empty username and an empty
  // password together do not.
  EXPECT_EQ(parse("http://u:@h/")->includes_credentials(), true);
  EXPECT_EQ(parse("http://:@h/")->includes_credentials(), false);
}

// The origin test of the caller checks and the access list: written as scheme "://" host [":" port],
// compared byte for byte, for special and non-special schemes alike.
TEST(UrlRecord, HasOriginComparesTheWrittenOrigin) {
  // One row: a URL to parse, the origin text given to has_origin, and the expected answer.
  struct OriginCase {
    const char* url;
    const char* origin;
    bool has;
  };
  const OriginCase cases[] = {
      {"wexo://localhost", "wexo://localhost", true},
      {"wexo://localhost/index.html?a#b", "wexo://localhost", true},
      {"WEXO://localhost/", "wexo://localhost", true},  // the parser lowers the scheme
      {"wexo://:@localhost/", "wexo://localhost", true},
      {"wexo://localhost:8080/", "wexo://localhost:8080", true},
      {"wexo://localhost:8080/", "wexo://localhost", false},
      {"wexo://localhost:80/", "wexo://localhost", false},  // a non-special scheme has no default port
      {"wexo://localhost/", "wexo://localhost:80", false},
      {"wexo://localhost:0/", "wexo://localhost:0", true},
      {"wexo://LOCALHOST/", "wexo://localhost", false},  // an opaque host keeps its case
      {"wexo://localhost./", "wexo://localhost", false},
      {"wexo://localhost/", "wexo://localhos", false},
      {"wexo://localhost/", "wexo://localhost/", false},
      {"wexo://localhostx/", "wexo://localhost", false},
      {"wexo://user@localhost/", "wexo://localhost", false},
      {"wexo://:pw@localhost/", "wexo://localhost", false},
      {"wexo:///index.html", "wexo://localhost", false},
      {"wexo:///index.html", "wexo://", true},  // the empty host is a host
      {"wexo:/index.html", "wexo://", false},   // no host at all
      {"about:blank", "about://", false},
      {"wexo-python://localhost/", "wexo://localhost", false},
      {"https://EXAMPLE.org:443/", "https://example.org", true},  // default port left out
      {"https://example.org:8443/", "https://example.org:8443", true},
      {"http://[::1]:8080/", "http://[::1]:8080", true},
      {"http://127.1/", "http://127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " at " + c.origin);
    const auto url = parse(c.url);
    // Every URL in the table must parse, so any failure here is a bad row rather than a has_origin
    // answer.
    ASSERT_TRUE(url);
    EXPECT_EQ(url->has_origin(c.origin), c.has);
  }
}

// One decoder for both readings of a "%" without two hex digits after it: kept as it is (the URL
// standard's), or the whole text refused (command addresses).
TEST(UrlPercentDecode, LenientAndStrict) {
  // One row: the input, the lenient decoding, and whether the strict decoder rejects it.
  struct DecodeCase {
    std::string in;
    std::string lenient;
    bool strict_refuses;
  };
  const std::vector<DecodeCase> cases = {
      {"", "", false},
      {"plain", "plain", false},
      {"%41%4a%4A", "AJJ", false},
      {"a%2Fb%20c", "a/b c", false},
      {"%00%ff", std::string("\0\xFF", 2), false},
      {"%E2%82%AC", "\xE2\x82\xAC", false},
      {"%2541", "%41", false},  // decoded once only
      {"%", "%", true},
      {"a%", "a%", true},
      {"%4", "%4", true},
      {"a%4", "a%4", true},
      {"%4g", "%4g", true},
      {"%g4", "%g4", true},
      {"%%41", "%A", true},
      {"%41%", "A%", true},
      {"100%", "100%", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(framework::url::percent_decode(c.in), c.lenient);
    // The strict decoder rejects the whole text if any "%" lacks two hex digits after it.
    const auto strict = framework::url::percent_decode_strict(c.in);
    if (c.strict_refuses) {
      // The dereference in the message runs only when the expectation fails, which means strict
      // holds a value.
      EXPECT_FALSE(strict.has_value()) << *strict;
    } else {
      // When it accepts the text, the strict decoder must give exactly the lenient result.
      EXPECT_EQ(strict, std::optional<std::string>(c.lenient));
    }
  }
}

}  // namespace
