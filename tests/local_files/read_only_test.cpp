// Read-only folders in file requests go by identity: a read-only folder nested in a writable one refuses
// every change through every path form that reaches it, also after its writable parent was moved, and a
// folder that holds one is neither moved nor trashed.
#include <filesystem>

#include <gtest/gtest.h>

#include "shared_app.h"

namespace wexo_desktop::core::local_files {
namespace {

using nlohmann::json;
using wexo_test::read_text;
using wexo_test::write_text;
namespace fs = std::filesystem;

// "Work" shared writable with "Work/a/ro" inside it shared read-only.
class ReadOnlyFiles : public wexo_test::SharedApp {
 protected:
  void SetUp() override {
    SharedApp::SetUp();
    if (HasFatalFailure()) return;
    share("Work");
    share("Work/a/ro", {{"access", "read"}});
    work_ = s_.at("home/Work");
    write_text(work_ + "/a/ro/keep.txt", "kept");
    write_text(work_ + "/f.txt", "f");
    s_.dir("home/Work/free");
  }

  json request(const json& op) { return {{"request", op}}; }
  // The refusal's code, or "ok".
  std::string outcome(const json& op) {
    auto r = call("local_files", request(op));
    if (r.ok) return "ok";
    EXPECT_EQ(r.value().value("message", ""), kReadOnly) << op.dump();
    return r.value().value("code", "");
  }
  void expect_untouched(const std::string& ro) {
    EXPECT_EQ(read_text(work_ + "/" + ro + "/keep.txt"), "kept");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work_ + "/" + ro)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"keep.txt"});
  }

  const std::string kReadOnly =
      "\"ro\" is read only for Wexo: it can look in it but not change anything. Allow changes for it in "
      "Settings \xE2\x86\x92 Files on this computer.";
  std::string work_;
};

TEST_F(ReadOnlyFiles, AMovedReadOnlyFolderRefusesChangesThroughEveryPathForm) {
  // Moved along with its parent, as a command or the person would; the request paths then reach it in
  // every form, through links as well.
  fs::rename(work_ + "/a", work_ + "/b");
  s_.link("home/Work/to-b", work_ + "/b");
  s_.link("home/Work/to-ro", "b/ro");
  s_.link("home/Work/dangling", "b/ro/later");
  const std::vector<std::string> forms{"Work/b/ro",    "work/./b//ro", "~/Work/b/ro",  work_ + "/b/ro",
                                       "Work/to-b/ro", "Work/to-ro",   "Work/dangling"};
  for (const auto& form : forms) {
    const json ops[] = {
        {{"op", "write"}, {"path", form + "/new.txt"}, {"content", "x"}},
        {{"op", "write"}, {"path", form + "/keep.txt"}, {"content", "x"}, {"replace", true}},
        {{"op", "write"}, {"path", form + "/d/e/new.txt"}, {"content", "x"}},
        {{"op", "create_folder"}, {"path", form + "/d"}},
        {{"op", "trash"}, {"path", form + "/keep.txt"}},
        {{"op", "move"}, {"from", form + "/keep.txt"}, {"to", "Work/k.txt"}},
        {{"op", "move"}, {"from", "Work/f.txt"}, {"to", form + "/f.txt"}},
        {{"op", "restore"}, {"trashed", "../not even a path"}, {"to", form + "/back.txt"}},
        {{"op", "trash"}, {"path", form}},
        {{"op", "move"}, {"from", form}, {"to", "Work/c"}},
    };
    for (const auto& op : ops) EXPECT_EQ(outcome(op), "read_only") << op.dump();
  }
  expect_untouched("b/ro");
  EXPECT_FALSE(fs::exists(work_ + "/k.txt"));
  EXPECT_FALSE(fs::exists(work_ + "/c"));
  EXPECT_EQ(read_text(work_ + "/f.txt"), "f");
  // Beside it, everything may change.
  EXPECT_EQ(outcome({{"op", "write"}, {"path", "Work/b/new.txt"}, {"content", "x"}}), "ok");
  EXPECT_EQ(outcome({{"op", "move"}, {"from", "Work/f.txt"}, {"to", "Work/b/f.txt"}}), "ok");
}

TEST_F(ReadOnlyFiles, AFolderThatHoldsAReadOnlyFolderIsNeitherMovedNorTrashed) {
  const auto holds = [&](const std::string& folder) {
    for (const auto& form :
         std::vector<std::string>{"Work/" + folder, "~/Work/" + folder, work_ + "/" + folder}) {
      EXPECT_EQ(outcome({{"op", "trash"}, {"path", form}}), "read_only") << form;
      EXPECT_EQ(outcome({{"op", "move"}, {"from", form}, {"to", "Work/z"}}), "read_only") << form;
    }
  };
  holds("a");
  // Moved where the grant did not record it, deeper: found by a search below the folder.
  s_.dir("home/Work/x/y");
  fs::rename(work_ + "/a", work_ + "/x/y/b");
  holds("x");
  holds("x/y");
  holds("x/y/b");
  expect_untouched("x/y/b/ro");
  EXPECT_FALSE(fs::exists(work_ + "/z"));
  // Folders that hold none are moved and trashed as before.
  EXPECT_EQ(outcome({{"op", "move"}, {"from", "Work/free"}, {"to", "Work/x/free"}}), "ok");
  EXPECT_EQ(outcome({{"op", "trash"}, {"path", "Work/x/free"}}), "ok");
}

}  // namespace
}  // namespace wexo_desktop::core::local_files
