// Start-folder resolution: keywords, tilde and absolute paths, bare names, letter case and the description.
#include <gtest/gtest.h>

#include "core/local_files/start.h"
#include "scratch.h"

namespace wexo_desktop::core::local_files {
namespace {

using wexo_test::Scratch;

// The home folder holds the user folders, nested projects, a hidden folder and a file. named_ is
// built with a config folder that holds no user-dirs file.
class Start : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = s_.dir("home");
    for (auto rel :
         {"Documents/Projects/site", "Documents/doc", "Desktop", "Downloads", "Projects/Site2", ".config/app",
          "Library/Mobile Documents/com~apple~CloudDocs/Notes/2024", "Work/Client A"})
      s_.dir("home/" + std::string(rel));
    s_.file("home/notes.txt");
    named_ = NamedFolders::of(home_, s_.dir("config"));
  }
  // Folders in app_ are refused; app_ is empty unless a test fills it.
  std::optional<std::string> resolve(std::string_view text) {
    return resolve_start(text, home_, app_, named_);
  }
  std::string in_home(const std::string& rel) const { return home_ + "/" + rel; }

  Scratch s_;
  std::string home_;
  std::vector<std::string> app_;
  NamedFolders named_;
};

TEST_F(Start, KeywordsNameTheUsersFolders) {
  // Quotes, including curly ones, and the words "my", "the" and "folder" are dropped, and letter
  // case is ignored. "doc" finds Documents/doc by name rather than by keyword. "Projects/site" is
  // found under Documents because home has only Projects/Site2. Home itself, "~", other users,
  // paths outside home, "..", a leading "./", a doubled slash, hidden folders, files, and text
  // holding tabs or line breaks all give nothing.
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {"My Documents folder", in_home("Documents")},
      {"the desktop", in_home("Desktop")},
      {"DOWNLOADS", in_home("Downloads")},
      {"\xE2\x80\x9CiCloud Drive\xE2\x80\x9D", in_home("Library/Mobile Documents/com~apple~CloudDocs")},
      {"  'docs'  ", in_home("Documents")},
      {"\"download\"", in_home("Downloads")},
      {"my the documents folder", in_home("Documents")},
      {"doc", in_home("Documents/doc")},
      {"Projects/site", in_home("Documents/Projects/site")},
      {"projects/site2", in_home("Projects/Site2")},
      {"~/projects", in_home("Projects")},
      {"~/work/client a/", in_home("Work/Client A")},
      {home_ + "/Documents", in_home("Documents")},
      {home_ + "/Documents///", in_home("Documents")},
      {"~", std::nullopt},
      {"~bob/x", std::nullopt},
      {"/tmp", std::nullopt},
      {home_, std::nullopt},
      {home_ + "/", std::nullopt},
      {"Documents/../Library", std::nullopt},
      {"./Documents", std::nullopt},
      {"~//Documents", std::nullopt},
      {"Documents/./Projects", in_home("Documents/Projects")},
      {".config", std::nullopt},
      {"notes.txt", std::nullopt},
      {"nothing-here", std::nullopt},
      {"", std::nullopt},
      {std::string(1024, ' '), std::nullopt},
      {"Documents\tx", std::nullopt},
      {"Docu\nments", std::nullopt},
      {"/", std::nullopt},
  };
  // A refused text gives nullopt rather than any fallback folder.
  for (const auto& c : cases) EXPECT_EQ(resolve(c.text), c.expected) << c.text;
}

TEST_F(Start, AKeywordWhoseFolderIsRefusedNeverFallsThroughToNames) {
  // With Library removed, the iCloud keyword has no folder. The folder home/icloud is still not
  // taken for it.
  std::filesystem::remove_all(in_home("Library"));
  s_.dir("home/icloud");
  EXPECT_EQ(resolve("icloud"), std::nullopt);
  s_.dir("home/Desktop/Projects/site");
  // Both present: the one directly under home wins over the named folders.
  s_.dir("home/Projects/site");
  EXPECT_EQ(resolve("Projects/site"), in_home("Projects/site"));
  // The app's own folders are refused.
  app_ = {in_home("Work")};
  // Work exists, but it is listed in app_, so "work" resolves to nothing.
  EXPECT_EQ(resolve("work"), std::nullopt);
}

TEST_F(Start, XdgUserFoldersServeTheKeywords) {
  s_.dir("home/Dokumente/Projekt");
  s_.file("config/user-dirs.dirs",
          "# written by xdg-user-dirs-update\n"
          "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
          "XDG_DESKTOP_DIR=\"$HOME\"\n"
          "XDG_DOWNLOAD_DIR=\"" +
              s_.dir("elsewhere/dl") + "\"\n");
  // Named folders are built again so the user-dirs file just written is read.
  named_ = NamedFolders::of(home_, s_.at("config"));
  EXPECT_EQ(named_.documents, in_home("Dokumente"));
  // A desktop folder set to $HOME itself is not taken, and the default home/Desktop stands.
  EXPECT_EQ(named_.desktop, in_home("Desktop"));
  EXPECT_EQ(resolve("documents"), in_home("Dokumente"));
  // A bare name is looked for inside the user's Documents folder wherever that folder is.
  EXPECT_EQ(resolve("projekt"), in_home("Dokumente/Projekt"));
  EXPECT_EQ(resolve("desktop"), in_home("Desktop"));
  // A user folder outside the home folder is not offered.
  EXPECT_EQ(resolve("downloads"), std::nullopt);
}

TEST_F(Start, MatchCasePrefersTheExactName) {
  s_.dir("home/Mixed/case");
  s_.dir("home/mixed");
  // With both "Mixed" and "mixed" present, the name spelled exactly wins.
  EXPECT_EQ(match_case(home_, "mixed"), "mixed");
  // Each part is matched against the folder on disk, so "CASE" takes the case of "case".
  EXPECT_EQ(match_case(home_, "Mixed/CASE"), "Mixed/case");
  // A path that does not exist comes back unchanged.
  EXPECT_EQ(match_case(home_, "absent/x"), "absent/x");
}

TEST_F(Start, DescriptionsShowHomeAndICloudShortForms) {
  const auto icloud = icloud_drive(home_);
  // The name is the last part of the path, and paths under home are shown starting with "~/".
  auto d = start_folder(in_home("Documents/Projects"), home_);
  EXPECT_EQ(d.name, "Projects");
  EXPECT_EQ(d.shown, "~/Documents/Projects");
  EXPECT_EQ(d.path, in_home("Documents/Projects"));
  // The iCloud folder and paths below it are shown under "iCloud Drive" rather than through
  // ~/Library.
  d = start_folder(icloud, home_);
  EXPECT_EQ(d.name, "iCloud Drive");
  EXPECT_EQ(d.shown, "iCloud Drive");
  d = start_folder(icloud + "/Notes/2024", home_);
  EXPECT_EQ(d.name, "2024");
  EXPECT_EQ(d.shown, "iCloud Drive/Notes/2024");
  // A folder outside home is shown by its full path.
  d = start_folder("/srv/data", home_);
  EXPECT_EQ(d.name, "data");
  EXPECT_EQ(d.shown, "/srv/data");
  // Resolving takes the case on disk, so "~/projects" gives Projects.
  d = start_folder(*resolve("~/projects"), home_);
  EXPECT_EQ(d.name, "Projects");
  EXPECT_EQ(d.shown, "~/Projects");
}

}  // namespace
}  // namespace wexo_desktop::core::local_files
