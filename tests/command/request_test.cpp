// local_command's request: the strict reader through the real dispatcher, then the checks of the command
// in their order, each refusing before anything is made.
#include <cstdlib>

#include <gmock/gmock.h>

#include "framework/testing/app.h"
#include "shell_app.h"
#include "support.h"

namespace wexo_desktop::core::local_files::command {
namespace {

using nlohmann::json;
using wexo_test::exists;
using wexo_test::HomeAs;
using wexo_test::names_in;
using wexo_test::Scratch;

// The real app, with a folder "Work" shared with every chat and one "Fixed" shared read-only.
class Requests : public ::testing::Test {
 protected:
  // SetUp changes the environment before the app is made: HOME points into the scratch folder, the
  // data folder starts empty, and TMPDIR points at a fresh folder. The folders are shared only
  // afterwards, because sharing goes through the app itself.
  void SetUp() override {
    home_ = s_.dir("home");
    home_as_ = std::make_unique<HomeAs>(home_.c_str());
    // data_ is the app's folder under the XDG data home. Removing it means an undo copy left by an
    // earlier run cannot make expect_nothing_made fail.
    data_ = wexo_test::xdg().data + "/io.wexo.mac";
    std::filesystem::remove_all(data_);
    tmpdir_ = s_.dir("tmp");
    // An unset TMPDIR is stored as an empty string, and TearDown then unsets the variable rather
    // than setting it.
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmpdir_.c_str(), 1);
    // An ASSERT in SetUp ends SetUp, and gtest then skips the test body.
    auto made = wexo_test::shell_app();
    ASSERT_TRUE(made) << made.error().message;
    app_ = std::move(*made);
    // Work holds a file so that a cwd naming a file can be tried. Fixed stays empty because only
    // its read-only share matters.
    s_.file("home/Work/file.txt", "x");
    s_.dir("home/Fixed");
    // An empty object asks for no options. Fixed is shared with access "read", which the read_only
    // case below depends on.
    share(s_.at("home/Work"), json::object());
    share(s_.at("home/Fixed"), {{"access", "read"}});
  }
  void TearDown() override {
    // The app goes first, before TMPDIR is put back.
    app_.reset();
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
  }
  // The folder dialog stub answers every pick with this folder, then folders_add runs through the
  // app's dispatcher. An ASSERT inside this helper only returns from the helper; the failure is
  // recorded, but SetUp goes on.
  void share(const std::string& folder, json request) {
    app_->dialogs().folder = [folder](const framework::FolderPick&) { return folder; };
    auto r = app_->call("folders_add", {{"request", std::move(request)}});
    ASSERT_TRUE(r.ok) << r.text;
  }
  // The chat field is sent only when one is given, so cases with a null chat exercise the call
  // without a chat.
  framework::testing::CallResult call(json request, json chat = nullptr) {
    json payload = {{"request", std::move(request)}};
    if (!chat.is_null()) payload["chat"] = std::move(chat);
    return app_->call("local_command", payload);
  }
  // Nothing of a run is left: no undo copy, no temporary folder.
  void expect_nothing_made() {
    // Both folders belong to the fixture: data_ was emptied in SetUp and tmpdir_ is new, so
    // anything found here was made by the test.
    EXPECT_FALSE(exists(data_ + "/command-snapshots"));
    EXPECT_TRUE(names_in(tmpdir_).empty());
  }

  Scratch s_;
  std::string home_, data_, tmpdir_, old_tmpdir_;
  std::unique_ptr<HomeAs> home_as_;
  std::unique_ptr<framework::testing::TestApp> app_;
};

// The expected texts show what the reader accepts: an object with exactly the five listed fields
// and cwd required, or an array of at most five elements. It refuses unknown fields, a null
// boolean and a plain string.
TEST_F(Requests, TheReaderRefusesMalformedRequests) {
  const std::string prefix = "invalid args `request` for command `local_command`: ";
  struct Case {
    json request;
    std::string text;
  } cases[] = {
      {{{"command", "true"}, {"cwd", "Work"}, {"extra", 1}},
       "unknown field `extra`, expected one of `command`, `cwd`, `write`, `network`, `snapshot`"},
      {{{"command", "true"}, {"cwd", "Work"}, {"write", nullptr}}, "invalid type: null, expected a boolean"},
      {{{"command", "true"}}, "missing field `cwd`"},
      {{{"command", 5}, {"cwd", "Work"}}, "invalid type: integer `5`, expected a string"},
      {json::array({"true"}), "invalid length 1, expected struct CommandRequest with 5 elements"},
      {"true", "invalid type: string \"true\", expected struct CommandRequest"},
  };
  for (const auto& c : cases) {
    auto r = call(c.request);
    EXPECT_FALSE(r.ok);
    // Each case compares the whole error text, prefix included; the request is printed on failure
    // to tell the cases apart.
    EXPECT_EQ(r.value(), prefix + c.text) << c.request.dump();
  }
  expect_nothing_made();
}

// The cases follow the order of the checks. Several use cwd "nowhere", which would fail the path
// lookup, yet they get their own earlier error, so the chat id, the command's text and
// snapshot-without-write are all checked before the cwd is looked up.
TEST_F(Requests, ChecksComeInOrderAndMakeNothing) {
  // The limit counts bytes, not characters. 2000 two-byte sequences make 4000 bytes; the extra "x"
  // makes 4001, so this 2001-character command is refused like the 4001 x's.
  std::string accents;  // 2,000 characters, 4,000 bytes
  for (int i = 0; i < 2000; ++i) accents += "\xC3\xA9";
  struct Case {
    json request;
    json chat;
    std::string code, message;
  } cases[] = {
      {{{"command", "true"}, {"cwd", "Work"}}, "a b", "invalid_request", "not a chat id"},
      {{{"command", " \t\n "}, {"cwd", "nowhere"}}, nullptr, "invalid_request", "the command is empty"},
      {{{"command", std::string(4001, 'x')}, {"cwd", "nowhere"}},
       nullptr,
       "invalid_request",
       "the command is longer than 4000 bytes"},
      {{{"command", accents + "x"}, {"cwd", "nowhere"}},
       nullptr,
       "invalid_request",
       "the command is longer than 4000 bytes"},
      {{{"command", std::string("echo a\0b", 8)}, {"cwd", "nowhere"}},
       nullptr,
       "invalid_request",
       "the command holds a NUL character"},
      {{{"command", "true"}, {"cwd", "nowhere"}, {"snapshot", true}},
       nullptr,
       "invalid_request",
       "an undo copy is only for a command that may change files (write: true)"},
      {{{"command", "true"}, {"cwd", "Work/file.txt"}},
       nullptr,
       "not_a_folder",
       "a command runs in a folder, not a file"},
      {{{"command", "true"}, {"cwd", "Work/missing"}}, nullptr, "not_found", "that path doesn't exist"},
      {{{"command", "true"}, {"cwd", "Fixed"}, {"write", true}, {"snapshot", true}},
       nullptr,
       "read_only",
       "\"Fixed\" is read only for Wexo: it can look in it but not change anything. Allow changes for it in "
       "Settings \xE2\x86\x92 Files on this computer."},
  };
  for (const auto& c : cases) {
    auto r = call(c.request, c.chat);
    EXPECT_FALSE(r.ok) << c.request.dump();
    // Only the first 80 characters of the request are printed, because two commands are over 4000
    // bytes long.
    EXPECT_EQ(r.value(), json({{"code", c.code}, {"message", c.message}})) << c.request.dump().substr(0, 80);
  }
  expect_nothing_made();
}

// A call whose page URL is not the main window's page is refused. The missing file x shows the
// write command never ran.
TEST_F(Requests, TheCallerMustBeTheMainWindowsPage) {
  framework::testing::CallOptions options;
  options.page_url = "https://evil.example/";
  auto r = app_->call("local_command",
                      {{"request", {{"command", "touch x"}, {"cwd", "Work"}, {"write", true}}}}, options);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(exists(s_.at("home/Work/x")));
}

TEST_F(Requests, AtTheLimitsTheCommandRuns) {
  SKIP_WITHOUT_SANDBOX();
  // Exactly 4000 bytes, with the spaces around it kept; the array form with the booleans left out.
  std::string command = " echo ok; : " + std::string(4000 - 13, 'x') + " ";
  // The count is 12 characters for " echo ok; : ", 3987 x's and 1 trailing space, 4000 in all. The
  // spaces around the command count toward the limit.
  ASSERT_EQ(command.size(), 4000u);
  // A two-element array [command, cwd] is accepted with write, network and snapshot left out,
  // while a one-element array fails above.
  auto r = call(json::array({command, "Work"}));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value()["stdout"], "ok\n");
  // The reply's keys come in a fixed order. Only the text up to "ms" is compared, since the run
  // time varies.
  EXPECT_EQ(r.text.substr(0, r.text.find("\"ms\"")),
            "{\"exitCode\":0,\"timedOut\":false,\"stdout\":\"ok\\n\",\"stderr\":\"\",\"truncated\":false,");
  // Without write there is no undo copy and no change list.
  EXPECT_EQ(r.text.substr(r.text.find(",\"snapshot\"")),
            ",\"snapshot\":null,\"changes\":[],\"moreChanges\":0}");
  expect_nothing_made();
}

}  // namespace
}  // namespace wexo_desktop::core::local_files::command

namespace wexo_desktop::core::local_files::command {
namespace {

// The undo reader takes an object with snapshot (required) and force, or an array of length 2.
TEST_F(Requests, TheUndoRequestIsReadStrictly) {
  const std::string prefix = "invalid args `request` for command `local_command_undo`: ";
  struct Case {
    json request;
    std::string text;
  } cases[] = {
      {{{"snapshot", std::string(32, 'a')}, {"extra", true}},
       "unknown field `extra`, expected `snapshot` or `force`"},
      {{{"snapshot", std::string(32, 'a')}, {"force", nullptr}}, "invalid type: null, expected a boolean"},
      {{{"force", true}}, "missing field `snapshot`"},
      {json::array(), "invalid length 0, expected struct UndoRequest with 2 elements"},
  };
  for (const auto& c : cases) {
    auto r = app_->call("local_command_undo", {{"request", c.request}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value(), prefix + c.text) << c.request.dump();
  }
  // The array form is read; this id names no copy.
  auto r = app_->call("local_command_undo", {{"request", json::array({std::string(32, 'a'), true})}});
  EXPECT_EQ(r.value()["code"], "not_found");
  // A chat id with a space is refused as invalid_request by the undo command as well.
  r = app_->call("local_command_undo", {{"request", {{"snapshot", "A"}}}, {"chat", "bad chat"}});
  EXPECT_EQ(r.value(), json({{"code", "invalid_request"}, {"message", "not a chat id"}}));
}

TEST_F(Requests, ACommandIsUndoneThroughTheAppIntoTheTrash) {
  SKIP_WITHOUT_SANDBOX();
  s_.file("home/Work/a-old.txt", "old");
  // The modification time is 1600000000 s plus 123456789 ns; the reply's 1600000000123 is that
  // time in milliseconds, with the sub-millisecond part dropped.
  wexo_test::set_mtime(s_.at("home/Work/a-old.txt"), 1600000000, 123456789);
  // The command makes 253 changes: one removed file, new.txt, dir and 250 files many1 to many250.
  // The reply lists 200 and counts the other 53 in moreChanges.
  auto r = call(
      {{"command", "rm a-old.txt; echo new > new.txt; mkdir dir; for i in $(seq 250); do : > many$i; done"},
       {"cwd", "Work"},
       {"write", true},
       {"snapshot", true}},
      "chat-1");
  ASSERT_TRUE(r.ok) << r.text;
  const auto reply = r.value();
  const auto id = reply["snapshot"].get<std::string>();
  EXPECT_EQ(reply["changes"].size(), 200u);
  EXPECT_EQ(reply["moreChanges"], 53);
  // A removed file shows itself as it was; an added folder has no size.
  EXPECT_EQ(
      reply["changes"][0],
      json({{"path", "Work/a-old.txt"}, {"kind", "removed"}, {"size", 3}, {"modified", 1600000000123}}));
  EXPECT_EQ(reply["changes"][1]["path"], "Work/dir");
  EXPECT_EQ(reply["changes"][1]["size"], nullptr);
  EXPECT_TRUE(reply["changes"][1]["modified"].is_number_unsigned());

  // The person edits a file the command made: the undo asks first, then moves the newer one to the Trash.
  wexo_test::write_text(s_.at("home/Work/new.txt"), "the person's own text");
  const json undo = {{"snapshot", id}};
  r = app_->call("local_command_undo", {{"request", undo}, {"chat", "chat-1"}});
  EXPECT_EQ(
      r.value(),
      json({{"code", "changed_since"},
            {"message", "\xE2\x80\x9Cnew.txt\xE2\x80\x9D, changed after the command ran. Undo anyway?"}}));
  // force undoes anyway: restored 1 is a-old.txt, and trashed 252 is new.txt, dir and the 250 many
  // files.
  r = app_->call("local_command_undo",
                 {{"request", {{"snapshot", id}, {"force", true}}}, {"chat", "chat-1"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "{\"restored\":1,\"trashed\":252}");
  EXPECT_EQ(names_in(s_.at("home/Work")), (std::vector<std::string>{"a-old.txt", "file.txt"}));
  EXPECT_EQ(wexo_test::read_text(s_.at("home/Work/a-old.txt")), "old");
  const auto trash = wexo_test::xdg().data + "/Trash";
  // The trashed new.txt keeps the person's edit, and its .trashinfo records the original path, as
  // the freedesktop Trash layout does.
  EXPECT_EQ(wexo_test::read_text(trash + "/files/new.txt"), "the person's own text");
  EXPECT_THAT(wexo_test::read_text(trash + "/info/new.txt.trashinfo"),
              ::testing::HasSubstr("Path=" + s_.at("home/Work/new.txt")));
  // The same id cannot be undone twice.
  r = app_->call("local_command_undo", {{"request", undo}, {"chat", "chat-1"}});
  EXPECT_EQ(r.value()["code"], "already_undone");
  // The Trash lives under the real XDG data home, so the test removes it.
  std::filesystem::remove_all(trash);
}

}  // namespace
}  // namespace wexo_desktop::core::local_files::command
