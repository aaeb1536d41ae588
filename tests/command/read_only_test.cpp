// Read-only folders in commands go by identity: a read-only folder that one command moved along with its
// writable parent stays read-only in the next, wherever it went, and a run that cannot tell where it is
// runs nothing. Undo, which acts with the app's own rights, neither takes a read-only folder away nor
// changes anything inside one.
#include <sys/stat.h>

#include <cstdlib>

#include <gmock/gmock.h>

#include "core/local_files/paths.h"
#include "framework/testing/app.h"
#include "shell_app.h"
#include "support.h"

namespace wexo_desktop::core::local_files::command {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using wexo_test::exists;
using wexo_test::HomeAs;
using wexo_test::read_text;
using wexo_test::Scratch;

// The real app with "Work" shared with every chat and "Work/a/ro" inside it shared read-only.
class ReadOnlyRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    home_ = s_.dir("home");
    home_as_ = std::make_unique<HomeAs>(home_.c_str());
    std::filesystem::remove_all(wexo_test::xdg().data + "/io.wexo.mac");
    auto made = wexo_test::shell_app();
    ASSERT_TRUE(made) << made.error().message;
    app_ = std::move(*made);
    s_.file("home/Work/a/ro/keep.txt", "kept");
    share(s_.at("home/Work"), json::object());
    share(s_.at("home/Work/a/ro"), {{"access", "read"}});
  }
  void TearDown() override { app_.reset(); }

  void share(const std::string& folder, json request) {
    app_->dialogs().folder = [folder](const framework::FolderPick&) { return folder; };
    auto r = app_->call("folders_add", {{"request", std::move(request)}});
    ASSERT_TRUE(r.ok) << r.text;
  }
  // A command with an undo copy; the copy's id.
  std::string ran_with_copy(const std::string& command) {
    auto r = app_->call(
        "local_command",
        {{"request", {{"command", command}, {"cwd", "Work"}, {"write", true}, {"snapshot", true}}}});
    EXPECT_TRUE(r.ok) << command << ": " << r.text;
    if (!r.ok) return {};
    EXPECT_EQ(r.value()["exitCode"], 0) << command << ": " << r.text;
    return r.value()["snapshot"].get<std::string>();
  }
  framework::testing::CallResult undo(const std::string& id, bool force) {
    return app_->call("local_command_undo", {{"request", {{"snapshot", id}, {"force", force}}}});
  }
  framework::testing::CallResult run(const std::string& command, const std::string& cwd = "Work") {
    return app_->call("local_command", {{"request", {{"command", command}, {"cwd", cwd}, {"write", true}}}});
  }
  // The output of a command that ran.
  std::string ran(const std::string& command, const std::string& cwd = "Work") {
    auto r = run(command, cwd);
    EXPECT_TRUE(r.ok) << command << ": " << r.text;
    return r.ok ? r.value()["stdout"].get<std::string>() : std::string();
  }

  // Tries every kind of change inside the read-only folder at `ro` (relative to the command's folder) and
  // says which ones went through; then a write beside it, which must.
  static std::string attempts(const std::string& ro) {
    return "for c in 'touch " + ro + "/new' 'echo x > " + ro + "/keep.txt' 'rm " + ro + "/keep.txt' 'mkdir " +
           ro + "/d' 'mv " + ro + "/keep.txt " + ro + "/k' 'mv " + ro +
           " ro2'; do sh -c \"$c\" 2>/dev/null && echo \"did $c\"; done; touch beside && echo ok";
  }
  void expect_untouched(const std::string& ro) {
    EXPECT_EQ(read_text(s_.at("home/Work/" + ro + "/keep.txt")), "kept");
    EXPECT_EQ(wexo_test::names_in(s_.at("home/Work/" + ro)), std::vector<std::string>{"keep.txt"});
  }

  Scratch s_;
  std::string home_;
  std::unique_ptr<HomeAs> home_as_;
  std::unique_ptr<framework::testing::TestApp> app_;
};

TEST_F(ReadOnlyRuns, AReadOnlyFolderMovedByOneCommandStaysReadOnlyInTheNext) {
  EXPECT_EQ(ran(attempts("a/ro")), "ok\n");
  expect_untouched("a/ro");
  // The parent is writable: a command may move it, and the read-only folder goes along.
  EXPECT_EQ(ran("mv a b && echo moved"), "moved\n");
  ASSERT_TRUE(exists(s_.at("home/Work/b/ro/keep.txt")));
  EXPECT_EQ(ran(attempts("b/ro")), "ok\n");
  expect_untouched("b/ro");
  // Wherever it goes next, however deep, and from a folder below the shared one.
  EXPECT_EQ(ran("mkdir -p x/y && mv b x/y/ && echo moved"), "moved\n");
  EXPECT_EQ(ran(attempts("y/b/ro"), "Work/x"), "ok\n");
  expect_untouched("x/y/b/ro");
}

TEST_F(ReadOnlyRuns, ACommandInsideAMovedReadOnlyFolderRunsNothing) {
  EXPECT_EQ(ran("mv a b && echo moved"), "moved\n");
  for (const std::string& cwd :
       std::vector<std::string>{"Work/b/ro", "~/Work/b/ro", s_.at("home/Work/b/ro")}) {
    auto r = run("touch made", cwd);
    EXPECT_FALSE(r.ok) << cwd;
    EXPECT_EQ(r.value()["code"], "read_only") << cwd << ": " << r.text;
  }
  EXPECT_FALSE(exists(s_.at("home/Work/b/ro/made")));
  // Reading there is still fine.
  auto r = app_->call("local_command", {{"request", {{"command", "cat keep.txt"}, {"cwd", "Work/b/ro"}}}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value()["stdout"], "kept");
}

TEST_F(ReadOnlyRuns, ARunThatCannotTellWhereAReadOnlyFolderIsRunsNothing) {
  // Moved into a folder that the app's user cannot list: the search for it cannot finish.
  EXPECT_EQ(ran("mkdir locked && mv a locked/ && chmod 0311 locked && echo moved"), "moved\n");
  const bool root = wexo_test::running_as_root();
  auto r = run("touch made; echo x > locked/a/ro/keep.txt");
  if (root) {
    // As root the folder is listed all the same, and the read-only folder is found.
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(exists(s_.at("home/Work/made")));
  } else {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value()["code"], "os_error") << r.text;
    EXPECT_THAT(r.value()["message"].get<std::string>(), HasSubstr("\"ro\""));
    EXPECT_FALSE(exists(s_.at("home/Work/made")));
  }
  ::chmod(s_.at("home/Work/locked").c_str(), 0755);
  EXPECT_EQ(read_text(s_.at("home/Work/locked/a/ro/keep.txt")), "kept");
}

TEST_F(ReadOnlyRuns, AReadOnlyFolderThatIsGoneDoesNotStopOtherRuns) {
  // One shared read-only outside the writable folder and then removed by the person: nothing the app lets
  // change could have brought it into the folder, which is not searched for it (a part of it can't be).
  s_.dir("home/Reference");
  share(s_.at("home/Reference"), {{"access", "read"}});
  std::filesystem::remove_all(s_.at("home/Reference"));
  EXPECT_EQ(ran("mkdir locked && chmod 0311 locked && echo ok"), "ok\n");
  EXPECT_EQ(ran("touch made && echo ok"), "ok\n");
  // The nested one removed as well: the search below the folder finds it nowhere, and the command runs.
  ::chmod(s_.at("home/Work/locked").c_str(), 0755);
  std::filesystem::remove_all(s_.at("home/Work/a/ro"));
  EXPECT_EQ(ran("touch made2 && echo ok"), "ok\n");
  EXPECT_TRUE(exists(s_.at("home/Work/made")));
  EXPECT_TRUE(exists(s_.at("home/Work/made2")));
}

TEST_F(ReadOnlyRuns, UndoNeitherTakesAwayNorWritesIntoAReadOnlyFolder) {
  const auto trash = wexo_test::xdg().data + "/Trash";
  std::filesystem::remove_all(trash);
  const auto refusal = read_only(Root{"", "ro", "", false});
  struct Case {
    std::string name;
    std::string before;   // run first, without an undo copy
    std::string command;  // run with an undo copy, then undone
    std::string after;    // run between the command and its undo
    std::string ro;       // where the read-only folder is when the undo comes
  } cases[] = {
      // The undo would move the renamed parent, read-only folder and all, to the Trash, and copy the old
      // parent back with a writable copy of the read-only folder in it.
      {"renamed parent", "", "mv a a2", "", "a2/ro"},
      {"parent moved deeper", "", "mkdir -p x/y && mv a x/y/", "", "x/y/a/ro"},
      // The read-only folder came to lie where the command had removed and changed items: putting those
      // back would write into it, and "force" would throw its file away.
      {"put back into", "mkdir -p c/ro && echo planted > c/ro/keep.txt && touch c/ro/gone",
       "rm c/ro/gone && echo changed > c/ro/keep.txt", "rm -r c && mv a c", "c/ro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.before.empty()) {
      EXPECT_EQ(ran(c.before + " && echo ok"), "ok\n");
    }
    const auto id = ran_with_copy(c.command);
    ASSERT_FALSE(id.empty());
    if (!c.after.empty()) {
      EXPECT_EQ(ran(c.after + " && echo ok"), "ok\n");
    }
    const auto ro = s_.at("home/Work/" + c.ro);
    const auto identity = wexo_test::lstat_of(ro).st_ino;
    const auto listed = wexo_test::names_in(s_.at("home/Work"));
    for (bool force : {false, true}) {
      auto r = undo(id, force);
      EXPECT_FALSE(r.ok) << force;
      EXPECT_EQ(r.value(), json({{"code", refusal.code}, {"message", refusal.message}}))
          << force << ": " << r.text;
    }
    // Nothing changed: the read-only folder is where it was, itself, with its one file, and nothing went to
    // the Trash or came back.
    EXPECT_EQ(wexo_test::lstat_of(ro).st_ino, identity);
    expect_untouched(c.ro);
    EXPECT_EQ(wexo_test::names_in(s_.at("home/Work")), listed);
    EXPECT_FALSE(exists(trash + "/files"));
    // And it is still read-only for the next command.
    EXPECT_EQ(ran(attempts(c.ro)), "ok\n");
    expect_untouched(c.ro);
    // Back as it was set up, for the next case.
    const auto parent = c.ro.substr(0, c.ro.size() - 3);
    EXPECT_EQ(ran("mv " + parent + " kept && rm -rf beside x c a2 && mv kept a && echo ok"), "ok\n");
    ASSERT_TRUE(exists(s_.at("home/Work/a/ro/keep.txt")));
  }
}

TEST_F(ReadOnlyRuns, UndoBesideAReadOnlyFolderPutsBackAsEver) {
  s_.file("home/Work/a/old.txt", "old");
  struct Case {
    std::string command;
    std::string restored_trashed;
  } cases[] = {
      {"touch a/new && mkdir b && touch b/f", "{\"restored\":0,\"trashed\":2}"},
      {"rm a/old.txt && echo changed > a/old2.txt", "{\"restored\":1,\"trashed\":1}"},
      // A link to the read-only folder goes to the Trash as a link.
      {"ln -s a/ro to-ro && ln -s ../a/ro a/also", "{\"restored\":0,\"trashed\":2}"},
      // Moved away and back: the parent itself is not a change.
      {"mv a a2 && mv a2 a && touch a/t", "{\"restored\":0,\"trashed\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto listed = wexo_test::names_in(s_.at("home/Work"));
    const auto id = ran_with_copy(c.command);
    ASSERT_FALSE(id.empty());
    auto r = undo(id, false);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, c.restored_trashed);
    EXPECT_EQ(wexo_test::names_in(s_.at("home/Work")), listed);
    EXPECT_EQ(wexo_test::names_in(s_.at("home/Work/a")), (std::vector<std::string>{"old.txt", "ro"}));
    EXPECT_EQ(read_text(s_.at("home/Work/a/old.txt")), "old");
    expect_untouched("a/ro");
  }
  std::filesystem::remove_all(wexo_test::xdg().data + "/Trash");
}

}  // namespace
}  // namespace wexo_desktop::core::local_files::command
