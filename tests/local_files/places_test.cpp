// The home folder, the app's own folders and the folders that may not be shared.
#include <gtest/gtest.h>

#include "core/local_files/mod.h"
#include "scratch.h"

namespace wexo_desktop::core::local_files {
namespace {

using wexo_test::HomeAs;
using wexo_test::Scratch;

// risky takes a folder, an optional home and the app's own folders, and returns success or a
// refusal with a code and message. The table shows that a folder inside or holding an app folder
// is wexo_data even when its name starts with a dot, so that check is reported before
// hidden_folder.
TEST(Risky, RefusesTheDiskHomeSystemAppAndHiddenFolders) {
  const std::string home = "/home/ann";
  // The third app folder sits on another mount, so /mnt/disk and /mnt/disk/home are refused for
  // holding it while /mnt/disk/other is allowed.
  const std::vector<std::string> app = {"/home/ann/.local/share/io.wexo.mac", "/home/ann/.config/io.wexo.mac",
                                        "/mnt/disk/home/.local/share/io.wexo.mac"};
  const std::string disk =
      "That's the whole disk. Pick the folder with the files for this, like a client's folder.";
  const std::string whole_home =
      "That's your whole home folder. Pick the folder with the files for this, like a client's folder.";
  const std::string system =
      "That's a system folder. Pick a folder of your own files, like one in Documents.";
  const std::string own = "That folder holds Wexo's own data. Pick another folder.";
  const std::string hidden = "That's a hidden folder. Pick a folder of your own files.";
  // The cases show "/" and the home itself (with or without a slash) as too broad; /home/annex
  // isn't under /home/ann; mount points like /mnt and /media/<user> are refused but folders below
  // them are allowed; and without a home, folders under /home count as system folders.
  struct Case {
    std::string folder;
    std::optional<std::string> home;
    std::string code;  // empty: may be shared
    std::string message;
  } cases[] = {
      {"/", home, "too_broad", disk},
      {"/home/ann", home, "too_broad", whole_home},
      {"/home/ann/", home, "too_broad", whole_home},
      {"/home/ann/Documents", home, "", ""},
      {"/home/ann/Documents/Client A", home, "", ""},
      {"/home/ann/Library", home, "", ""},
      {"/home/annex", home, "system_folder", system},
      {"/home", home, "system_folder", system},
      {"/usr/share", home, "system_folder", system},
      {"/etc", home, "system_folder", system},
      {"/tmp/work", home, "system_folder", system},
      {"/media/ann", home, "system_folder", system},
      {"/media/ann/USB", home, "", ""},
      {"/media/ann/USB/photos", home, "", ""},
      {"/run/media/ann", home, "system_folder", system},
      {"/run/media/ann/USB/x", home, "", ""},
      {"/mnt", home, "system_folder", system},
      {"/mnt/backup", home, "", ""},
      {"/mnt/backup/.snapshots", home, "hidden_folder", hidden},
      {"/media/ann/.hidden", home, "hidden_folder", hidden},
      {"/home/ann/.cache", home, "hidden_folder", hidden},
      {"/home/ann/.config", home, "wexo_data", own},  // holds the app's configuration folder
      {"/home/ann/Projects/.git", home, "hidden_folder", hidden},
      {"/home/ann/.local/share/io.wexo.mac", home, "wexo_data", own},
      {"/home/ann/.local/share/io.wexo.mac/command-snapshots", home, "wexo_data", own},
      {"/home/ann/.local", home, "wexo_data", own},
      {"/mnt/disk", home, "wexo_data", own},
      {"/mnt/disk/home", home, "wexo_data", own},
      {"/mnt/disk/other", home, "", ""},
      {"/home/ann/Documents", std::nullopt, "system_folder", system},
      {"/mnt/backup", std::nullopt, "", ""},
      {"/", std::nullopt, "too_broad", disk},
  };
  // Success cases print the unexpected refusal's message; refusals must match both code and
  // message.
  for (const auto& c : cases) {
    auto r = risky(c.folder, c.home, app);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << c.folder << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.folder;
      EXPECT_EQ(r.error().code, c.code) << c.folder;
      EXPECT_EQ(r.error().message, c.message) << c.folder;
    }
  }
}

// home_dir returns the home with links resolved, and nullopt when it is missing or unset.
TEST(Places, HomeIsCanonicalAndAppFoldersNeedNotExist) {
  Scratch s;
  const auto real = s.dir("real-home");
  s.link("home-link", real);
  {
    HomeAs home(s.at("home-link").c_str());
    EXPECT_EQ(home_dir(), real);
  }
  {
    HomeAs home(s.at("no-such-home").c_str());
    EXPECT_EQ(home_dir(), std::nullopt);
  }
  {
    HomeAs home(nullptr);
    EXPECT_EQ(home_dir(), std::nullopt);
  }
  s.link("data-link", s.dir("data"));
  // app_folders resolves the link in each folder, and a folder that doesn't exist (the cache one)
  // comes back as given.
  const Places places{s.at("data-link"), {s.at("data-link"), s.at("cache/io.wexo.mac")}};
  EXPECT_EQ(app_folders(places), (std::vector<std::string>{s.at("data"), s.at("cache/io.wexo.mac")}));
}

// of_user builds each place from the test's expected XDG base folders plus the app identifier,
// with the data folder listed twice in own. store_path is a file inside the data folder.
TEST(Places, TheUsersFoldersCarryTheAppIdentifier) {
  const auto& xdg = wexo_test::xdg();
  const auto places = Places::of_user();
  ASSERT_TRUE(places.data);
  EXPECT_EQ(*places.data, xdg.data + "/io.wexo.mac");
  EXPECT_EQ(places.own, (std::vector<std::string>{xdg.data + "/io.wexo.mac", xdg.config + "/io.wexo.mac",
                                                  xdg.data + "/io.wexo.mac", xdg.cache + "/io.wexo.mac",
                                                  xdg.state + "/io.wexo.mac"}));
  EXPECT_EQ(*store_path(places), xdg.data + "/io.wexo.mac/local-folders.json");
}

}  // namespace
}  // namespace wexo_desktop::core::local_files
