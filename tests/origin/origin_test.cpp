// The caller-origin check: each step's message, in the check's order, and what passes.
#include "native/src/origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/testing/app.h"

namespace {

using wexo_desktop_native::ErrorCode;
using wexo_desktop_native::origin::CallerWindow;
using wexo_desktop_native::origin::check_caller;
using wexo_desktop_native::origin::FrameOrigin;

constexpr const char* PASS = nullptr;
constexpr const char* NO_URL = "no frame URL";
constexpr const char* SPACE = "frame URL has whitespace or control characters";
constexpr const char* NO_PARSE = "frame URL does not parse";
constexpr const char* CREDENTIALS = "frame URL has credentials";
constexpr const char* NO_HOST = "frame URL has no host";
constexpr const char* FOREIGN = "not the app's own page";

struct Case {
  std::string url;
  const char* message;  // PASS or the refusal
};

TEST(FrameOrigin, ChecksInOrderWithTheirMessages) {
  const std::vector<Case> cases = {
      // Every page of the app origin passes; path, query and fragment are not looked at.
      {"wexo://localhost", PASS},
      {"wexo://localhost/", PASS},
      {"wexo://localhost/index.html?chat=1#top", PASS},
      {"WEXO://localhost/", PASS},              // the parser lowers the scheme
      {"wexo://:@localhost/", PASS},            // empty credentials are dropped by the parser
      {"wexo://localhost/\xE2\x80\x8B", PASS},  // U+200B is not on the white-space list
      // 1: empty
      {"", NO_URL},
      // 2: white space or control characters anywhere, before parsing (which would strip some of them)
      {"wexo://localhost/ ", SPACE},
      {"wexo://localhost/\n", SPACE},
      {" wexo://localhost/", SPACE},
      {"wexo://local\thost/", SPACE},
      {"wexo://localhost/\r", SPACE},
      {"wexo://localhost/\v", SPACE},
      {"wexo://localhost/\f", SPACE},
      {std::string("wexo://localhost/\0", 18), SPACE},
      {"wexo://localhost/\x1F", SPACE},
      {"wexo://localhost/\x7F", SPACE},
      {"wexo://localhost/\xC2\x80", SPACE},      // U+0080
      {"wexo://localhost/\xC2\x85", SPACE},      // U+0085
      {"wexo://localhost/\xC2\x9F", SPACE},      // U+009F
      {"wexo://localhost/\xC2\xA0", SPACE},      // U+00A0
      {"wexo://localhost/\xE1\x9A\x80", SPACE},  // U+1680
      {"wexo://localhost/\xE2\x80\x80", SPACE},  // U+2000
      {"wexo://localhost/\xE2\x80\x8A", SPACE},  // U+200A
      {"wexo://localhost/\xE2\x80\xA8", SPACE},  // U+2028
      {"wexo://localhost/\xE2\x80\xA9", SPACE},  // U+2029
      {"wexo://localhost/\xE2\x80\xAF", SPACE},  // U+202F
      {"wexo://localhost/\xE2\x81\x9F", SPACE},  // U+205F
      {"wexo://localhost/\xE3\x80\x80", SPACE},  // U+3000
      {"wexo://user@localhost /", SPACE},        // step 2 comes before step 4
      // 3: not an absolute URL
      {"index.html", NO_PARSE},
      {"//localhost/", NO_PARSE},
      {"wexo://[::1/", NO_PARSE},
      {"http://localhost:65536/", NO_PARSE},
      {"wexo://localhost/\xFF", NO_PARSE},  // not UTF-8
      // 4: credentials
      {"wexo://user@localhost/", CREDENTIALS},
      {"wexo://:secret@localhost/", CREDENTIALS},
      {"wexo://user:@localhost/", CREDENTIALS},
      {"wexo://user:pw@example.org/", CREDENTIALS},  // step 4 comes before step 6
      // 5: no host
      {"about:blank", NO_HOST},
      {"wexo:/index.html", NO_HOST},
      {"wexo:localhost", NO_HOST},
      // 6: another origin
      {"wexo://localhost:80/", FOREIGN},
      {"wexo://localhost:0/", FOREIGN},
      {"wexo://LOCALHOST/", FOREIGN},  // a non-special host keeps its case
      {"wexo://localhost./", FOREIGN},
      {"wexo:///index.html", FOREIGN},  // empty host
      {"wexo-python://localhost", FOREIGN},
      {"wexo-python://localhost/", FOREIGN},
      {"http://localhost/", FOREIGN},
      {"https://wexo.example/", FOREIGN},
      {"https://chat.wexo.example/", FOREIGN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("frame URL " + testing::PrintToString(c.url));
    const auto result = FrameOrigin::from_frame_url(c.url);
    if (c.message == PASS) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(result->origin, "wexo://localhost");
      EXPECT_EQ(result->rp_id, "wexo.example");
      continue;
    }
    ASSERT_FALSE(result.has_value()) << "accepted as " << result->origin;
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().code, ErrorCode::origin_not_allowed);
    EXPECT_FALSE(result.error().os.has_value());
  }
}

// An address already parsed is judged as its serialisation is: white space the parser stripped or
// escaped is gone by then.
TEST(FrameOrigin, AParsedAddressIsJudgedAsItsSerialisation) {
  const std::string urls[] = {
      "wexo://localhost/",
      "WEXO://localhost/a b#x",
      " wexo://localhost/\n",
      "wexo://local\thost/",
      "wexo://:@localhost/",
      "wexo://user:pw@example.org/",
      "about:blank",
      "wexo:/index.html",
      "wexo:localhost",
      "wexo://localhost:80/",
      "wexo://LOCALHOST/",
      "wexo:///index.html",
      "wexo-python://localhost/",
      "https://wexo.example/",
      "wexo://localhost/\xC2\xA0",
      "wexo://localhost/\x7F",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE("address " + testing::PrintToString(url));
    const auto parsed = framework::url::parse(url);
    ASSERT_TRUE(parsed);
    const auto direct = FrameOrigin::from_url(*parsed);
    const auto serialised = FrameOrigin::from_frame_url(parsed->href());
    ASSERT_EQ(direct.has_value(), serialised.has_value());
    if (direct) {
      EXPECT_EQ(direct->origin, serialised->origin);
      EXPECT_EQ(direct->rp_id, serialised->rp_id);
    } else {
      EXPECT_EQ(direct.error().message, serialised.error().message);
      EXPECT_EQ(direct.error().code, serialised.error().code);
    }
  }
}

// The caller check of the page commands: the window label when asked for, then the page address, then
// the origin test, whose own message is not passed on.
TEST(CheckCaller, LabelThenAddressThenOrigin) {
  constexpr const char* NOT_MAIN = "not the main window";
  const std::string app_page = "wexo://localhost/index.html";
  struct CallerCase {
    std::string label;
    std::optional<std::string> url;  // nullopt: the address cannot be read
    CallerWindow which;
    const char* message;  // PASS or the refusal
  };
  const std::vector<CallerCase> cases = {
      {"main", app_page, CallerWindow::main, PASS},
      {"main", app_page, CallerWindow::any, PASS},
      {"other", app_page, CallerWindow::any, PASS},
      {"other", app_page, CallerWindow::main, NOT_MAIN},
      {"Main", app_page, CallerWindow::main, NOT_MAIN},
      {"other", std::nullopt, CallerWindow::main, NOT_MAIN},  // the label comes first
      {"main", std::nullopt, CallerWindow::main, NO_URL},
      {"other", std::nullopt, CallerWindow::any, NO_URL},
      {"main", "", CallerWindow::main, FOREIGN},  // an empty address is read, and then refused
      {"main", "wexo://localhost/ ", CallerWindow::any, FOREIGN},
      {"main", "wexo://user@localhost/", CallerWindow::main, FOREIGN},
      {"main", "about:blank", CallerWindow::main, FOREIGN},
      {"main", "https://chat.wexo.example/", CallerWindow::any, FOREIGN},
      {"main", "wexo-python://localhost/", CallerWindow::main, FOREIGN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + c.url.value_or("(unreadable)"));
    framework::testing::FakeWindow window(c.label, "", {}, nullptr);
    window.set_url(c.url);
    const auto result = check_caller(window, c.which);
    if (c.message == PASS) {
      EXPECT_TRUE(result.has_value()) << result.error().message;
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().code, ErrorCode::origin_not_allowed);
    EXPECT_FALSE(result.error().os.has_value());
  }
}

}  // namespace
