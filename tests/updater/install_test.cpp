// Installing in place: the folder wholly new after success, wholly old after any refusal, with nothing
// left beside it either way.
#include <gtest/gtest.h>

#include "framework/updater/install.h"
#include "framework/updater/manifest.h"
#include "support.h"
#include "temp_dir.h"

namespace framework::updater {
namespace {

using namespace updater_test;
using E = Entry;

// Builds the announcement that the install is checked against: the app name, this build's target,
// the announced version and the program path that must be present.
Expected announced(const std::string& version) {
  return {"wexo-desktop", std::string(current_target()), version, "bin/wexo-desktop"};
}

// Passes the archive as a byte span, with the announcement for the version given. An empty
// observer is the default when the test does not watch the steps.
Result<InPlace> install(const fs::path& folder, const std::string& bytes, const std::string& version,
                        const StepObserver& observe = {}) {
  return install_in_place(folder, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                          announced(version), observe);
}

// Takes the list by value and returns it without every entry whose path matches exactly. The path
// must be spelled as bundle writes it, with the leading "./".
std::vector<Entry> without(std::vector<Entry> entries, const std::string& path) {
  std::erase_if(entries, [&](const Entry& e) { return e.path == path; });
  return entries;
}

// Each test starts with 0.2.7 installed at opt/wexo, so the parent holds only "wexo" until an
// install leaves something beside it.
class Install : public ::testing::Test {
 protected:
  void SetUp() override { install_folder(folder, bundle("0.2.7", "old")); }

  wexo_test::TempDir dir{"wexo-install"};
  const fs::path parent = dir.path() / "opt";
  const fs::path folder = parent / "wexo";
};

TEST_F(Install, PutsTheNewFolderInPlaceInOrderedSteps) {
  // What an interrupted install left beside the folder goes first.
  write_file(parent / (staging_prefix("wexo") + "0123456789abcdef") / "half/written", "x");
  fs::permissions(folder, fs::perms(0750));
  std::vector<Step> steps;
  auto r = install(folder, archive(bundle("0.2.8")), "0.2.8", [&](Step s) {
    // Repeated reports of the same step are merged, so one Entry stands for the whole run of
    // unpacked entries.
    if (steps.empty() || steps.back() != s) steps.push_back(s);
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, InPlace::Installed);

  wexo_test::TempDir expected_dir("wexo-expected");
  install_folder(expected_dir.path(), bundle("0.2.8"));
  auto expected = snapshot(expected_dir.path());
  EXPECT_EQ(snapshot(folder), expected);
  EXPECT_EQ(listing(parent), std::vector<std::string>{"wexo"});
  // The folder was set to 0750 before the install. That mode has to survive even though the whole
  // tree is exchanged.
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0750)) << "the folder keeps its own permissions";
  EXPECT_EQ(steps, (std::vector<Step>{Step::Clean, Step::Unpack, Step::Entry, Step::Check, Step::Sync,
                                      Step::Exchange, Step::SyncParent, Step::RemoveOld, Step::Done}));
}

TEST_F(Install, RefusalsLeaveTheFolderAsItWasAndNothingBesideIt) {
  auto with_info = [](const std::string& version, const std::string& name, const std::string& target) {
    return bundle(version, "new", name, target);
  };
  // A program that is present but has mode 0644 is refused with the same message as a missing
  // program.
  auto program_mode = bundle("0.2.8");
  for (auto& e : program_mode)
    if (e.path == "./bin/wexo-desktop") e.mode = 0644;
  auto climbing = bundle("0.2.8");
  climbing.push_back({"../evil", E::File, "x", 0644, ""});

  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string version;  // announced
    std::string message;
  } cases[] = {
      {"a replayed older bundle", bundle("0.2.8"), "0.2.9",
       "the update holds version 0.2.8, not the announced 0.2.9"},
      {"no program", without(bundle("0.2.8"), "./bin/wexo-desktop"), "0.2.8",
       "the update has no program bin/wexo-desktop"},
      {"a program that cannot run", program_mode, "0.2.8", "the update has no program bin/wexo-desktop"},
      {"another app", with_info("0.2.8", "other", "linux-x86_64"), "0.2.8",
       "the update is not wexo-desktop but other"},
      {"another target", with_info("0.2.8", "wexo-desktop", "linux-riscv64"), "0.2.8",
       "the update is for linux-riscv64, not for " + std::string(current_target())},
      {"no bundle.json", without(bundle("0.2.8"), "./bundle.json"), "0.2.8",
       "the update is not a bundle: bundle.json: No such file or directory"},
      {"a ../ entry", climbing, "0.2.8", "the update holds a path with ..: ../evil"},
      {"older than what is installed", bundle("0.2.6"), "0.2.6",
       "the update (0.2.6) is older than the installed version (0.2.7)"},
  };
  // Every refusal is checked against this one snapshot, so each case must also have undone
  // anything it staged before the next case runs.
  const auto before = snapshot(folder);
  for (const auto& c : cases) {
    auto r = install(folder, archive(c.entries), c.version);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(snapshot(folder), before) << c.name;
    EXPECT_EQ(listing(parent), std::vector<std::string>{"wexo"}) << c.name;
  }
  // Bytes that are not an archive at all must leave the folder and its parent untouched too. Only
  // the failure is checked here, not its message.
  auto garbage = install(folder, "garbage", "0.2.8");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(snapshot(folder), before);
  EXPECT_EQ(listing(parent), std::vector<std::string>{"wexo"});
}

TEST_F(Install, OnlyAnInstallFolderOfThisAppIsReplaced) {
  const std::string update = archive(bundle("0.2.8"));
  const std::string not_ours =
      "this copy of the app cannot update itself: it is not in an install folder of "
      "wexo-desktop for " +
      std::string(current_target());
  // Overwriting bundle.json after SetUp makes the installed folder claim the app "other", so this
  // install folder is not taken as ours.
  write_file(folder / "bundle.json", R"({"name":"other","version":"0.2.7","target":"linux-x86_64"})");
  const auto before = snapshot(folder);
  struct Case {
    fs::path folder;
    std::string message;
  } cases[] = {
      {folder, not_ours},
      {parent / "missing", "the install folder cannot be read: No such file or directory"},
      {"relative/wexo", "the install folder is not an absolute path: relative/wexo"},
  };
  for (const auto& c : cases) {
    auto r = install(c.folder, update, "0.2.8");
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error().message, c.message);
  }
  // With bundle.json removed, the folder is refused with the same message as a folder of another
  // app, and nothing is staged beside it.
  fs::remove(folder / "bundle.json");
  auto r = install(folder, update, "0.2.8");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, not_ours);
  EXPECT_EQ(listing(parent), std::vector<std::string>{"wexo"});
}

}  // namespace
}  // namespace framework::updater
