// Zoom: levels and snapping, steps, the "zoom" file, restore, window_zoom and the menu's zoom items.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>

#include "context.h"
#include "core/zoom.h"
#include "framework/testing/app.h"
#include "menu.h"
#include "shell_app.h"
#include "startup.h"
#include "temp_dir.h"

namespace wexo_desktop::core::zoom {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Zoom steps write the app's configuration folder: the process gets one of its own.
const auto* const config_home = ::testing::AddGlobalTestEnvironment(new wexo_test::ConfigHome);

using wexo_test::read_text;

using wexo_test::write_text;

class TempFolder : public ::testing::Test {
 protected:
  // temp_ is declared before dir_, so it is constructed first and dir_ can bind to its path;
  // swapping the two declarations would bind dir_ to a path that does not exist yet.
  wexo_test::TempDir temp_{"wexo-zoom"};
  const fs::path& dir_ = temp_.path();
};

// Records what a step does outside the state.
struct Recorder {
  // The factors passed to the apply and announce callbacks, and the messages passed to the report
  // callback, each in call order.
  std::vector<double> applied, announced;
  std::vector<std::string> reported;
  // Each callback captures this, so the Recorder must outlive every use of the Effects it returns.
  Effects effects() {
    return {[this](double f) { applied.push_back(f); }, [this](double f) { announced.push_back(f); },
            [this](const std::string& e) { reported.push_back(e); }};
  }
};

// The levels seen in these tests run from 0.75 to 2.0; a value between two levels goes to the
// nearer one, so 1.6 gives 1.5.
TEST(Snap, NearestLevelWithTiesToTheLowerOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double factor, level;
  } cases[] = {
      {1.0, 1.0},  {1.3, 1.25}, {1.375, 1.25}, {1.376, 1.5}, {3.0, 2.0}, {0.5, 0.75}, {0.7, 0.75},
      {0.85, 0.8}, {1.6, 1.5},  {0.0, 1.0},    {-1.5, 1.0},  {nan, 1.0}, {inf, 1.0},  {-inf, 1.0},
  };
  // Exact equality holds because snap returns one of the level values themselves.
  for (const auto& c : cases) EXPECT_EQ(snap(c.factor), c.level) << c.factor;
}

TEST(FileText, ShortestDecimalWithoutPointForWholeNumbers) {
  struct Case {
    double factor;
    const char* text;
  } cases[] = {{0.75, "0.75\n"}, {0.8, "0.8\n"}, {0.9, "0.9\n"},   {1.0, "1\n"}, {1.1, "1.1\n"},
               {1.25, "1.25\n"}, {1.5, "1.5\n"}, {1.75, "1.75\n"}, {2.0, "2\n"}};
  for (const auto& c : cases) EXPECT_EQ(format_factor(c.factor), c.text) << c.factor;
}

TEST(SavedText, ParsesTrimsAndSnaps) {
  struct Case {
    const char* text;
    double factor;
  } cases[] = {
      {"1.3", 1.25}, {"1.375", 1.25},    {"3", 2.0},      {"0", 1.0},     {"-1.5", 1.0},   {"abc", 1.0},
      {"", 1.0},     {"  1.5\n\n", 1.5}, {"\t0.8 ", 0.8}, {"1.5 x", 1.0}, {"1.5\n2", 1.0}, {"+1.75", 1.75},
      {"inf", 1.0},  {"nan", 1.0},       {"1e0", 1.0},    {"2E-1", 0.75}, {"0x1p1", 1.0},  {"--1", 1.0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_saved(c.text), c.factor) << '"' << c.text << '"';
}

// Every Unicode White_Space character is trimmed; other invisible characters and bytes that are not UTF-8
// are kept, so the text is no number.
TEST(SavedText, TrimsUnicodeWhiteSpace) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", next_line = "\xC2\x85",
                    line_separator = "\xE2\x80\xA8", zero_width = "\xE2\x80\x8B", bom = "\xEF\xBB\xBF";
  const std::pair<std::string, double> cases[] = {
      {nbsp + "1.5", 1.5},
      {"1.5" + ideographic, 1.5},
      {next_line + line_separator + " 1.25\t" + nbsp + "\n", 1.25},
      {nbsp, 1.0},
      {"1." + nbsp + "5", 1.0},
      {zero_width + "1.5", 1.0},
      {bom + "1.5", 1.0},
      {"1.5" + nbsp.substr(0, 1), 1.0},
      {nbsp.substr(1) + "1.5", 1.0},
  };
  for (const auto& [text, factor] : cases) EXPECT_EQ(parse_saved(text), factor) << '"' << text << '"';
}

using Steps = TempFolder;

TEST_F(Steps, SequencesStopAtTheEnds) {
  struct Case {
    double start;
    Action action;
    // The list has no entry for steps that return false; a step that changed nothing adds nothing.
    std::vector<double> expected;  // the factors of the steps that changed something, in order
  } cases[] = {
      {1.0, Action::In, {1.1, 1.25, 1.5, 1.75, 2.0}},
      {1.0, Action::Out, {0.9, 0.8, 0.75}},
      {1.0, Action::Reset, {}},
      {1.5, Action::Reset, {1.0}},
      {1.3, Action::In, {1.5, 1.75, 2.0}},  // snapped to 1.25 first
  };
  for (const auto& c : cases) {
    // Clearing the folder before each case makes the file's existence at the end reflect only that
    // case.
    fs::remove_all(dir_);
    Zoom zoom;
    zoom.set(c.start);
    Recorder rec;
    std::vector<double> seen;
    // Twelve steps are more than the longest sequence of five, so the last steps of each case run
    // at an end and must return false without writing anything.
    for (int i = 0; i < 12; ++i) {
      if (!step_with(zoom, c.action, dir_, rec.effects())) continue;
      seen.push_back(zoom.get());
      // After each step that changed something, the file already holds that step's factor.
      EXPECT_EQ(read_text(dir_ / "zoom"), format_factor(zoom.get()));
    }
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(rec.applied, c.expected);
    EXPECT_EQ(rec.announced, c.expected);
    EXPECT_TRUE(rec.reported.empty());
    EXPECT_EQ(fs::exists(dir_ / "zoom"), !c.expected.empty());
  }
}

TEST_F(Steps, ResetFromALevelWritesOneAndALineFeed) {
  Zoom zoom;
  zoom.set(1.5);
  Recorder rec;
  // The target folder does not exist yet, so the step must create the nested folders before
  // writing.
  ASSERT_TRUE(step_with(zoom, Action::Reset, dir_ / "made" / "here", rec.effects()));
  EXPECT_EQ(read_text(dir_ / "made" / "here" / "zoom"), "1\n");
  EXPECT_EQ(rec.announced, std::vector<double>{1.0});
}

TEST_F(Steps, AStepAtTheEndWritesNothing) {
  Zoom zoom;
  zoom.set(2.0);
  Recorder rec;
  EXPECT_FALSE(step_with(zoom, Action::In, dir_, rec.effects()));
  EXPECT_FALSE(fs::exists(dir_ / "zoom"));
  EXPECT_TRUE(rec.applied.empty());
  EXPECT_TRUE(rec.announced.empty());
}

TEST_F(Steps, WithoutAFolderTheStepStillAppliesAndAnnounces) {
  Zoom zoom;
  Recorder rec;
  // A default Zoom starts at 1.0, so one step in gives 1.1.
  ASSERT_TRUE(step_with(zoom, Action::In, std::nullopt, rec.effects()));
  EXPECT_EQ(zoom.get(), 1.1);
  EXPECT_EQ(rec.applied, std::vector<double>{1.1});
  EXPECT_EQ(rec.announced, std::vector<double>{1.1});
  EXPECT_TRUE(rec.reported.empty());
}

TEST_F(Steps, AFailedSaveIsReportedAndLeavesNoTemporaryFile) {
  // "zoom" is a folder with something in it, so the rename cannot replace it.
  fs::create_directories(dir_ / "zoom" / "inside");
  Zoom zoom;
  Recorder rec;
  // The step still returns true and the factor changes even though saving fails; the failure goes
  // only to the report callback.
  ASSERT_TRUE(step_with(zoom, Action::In, dir_, rec.effects()));
  EXPECT_EQ(zoom.get(), 1.1);
  ASSERT_EQ(rec.reported.size(), 1u);
  EXPECT_FALSE(rec.reported[0].empty());
  EXPECT_EQ(rec.announced, std::vector<double>{1.1});
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  // Only the blocking "zoom" folder remains, so the temporary file written before the failed
  // rename was removed.
  EXPECT_THAT(names, ::testing::ElementsAre("zoom"));

  // A folder that cannot be made: its parent is a file.
  write_text(dir_ / "file", "x");
  // save returns a result that converts to false on failure and carries an error with a message.
  auto saved = save(dir_ / "file" / "sub", 1.5);
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().message.empty());
}

TEST_F(Steps, TheTemporaryFileIsNamedAfterTheProcess) {
  // A folder in the way of the temporary name makes the write fail, which shows the name is used.
  fs::create_directories(dir_ / (".zoom." + std::to_string(getpid()) + ".wexo-saving") / "x");
  auto saved = save(dir_, 1.25);
  ASSERT_FALSE(saved);
  // The failure happens before any rename, so no "zoom" file appears.
  EXPECT_FALSE(fs::exists(dir_ / "zoom"));
}

TEST_F(Steps, TwoProcessesSavingAtOnceNeverLeaveATornFile) {
  constexpr int kRounds = 1000;
  auto writer = [&](double a, double b) {
    // The child calls _exit, so it leaves without running the parent's gtest cleanup or exit
    // handlers in its copy of the process.
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        // Odd rounds write a and even rounds write b, so each child alternates between its two
        // values; any failed save makes the child exit with status 1.
        if (!save(dir_, i % 2 ? a : b)) _exit(1);
      }
      _exit(0);
    }
    return pid;
  };
  // Writing 1.0 first means the file exists before the children start, so every read finds one of
  // the complete texts, "1\n" included.
  ASSERT_TRUE(save(dir_, 1.0));
  pid_t first = writer(1.25, 0.75);
  pid_t second = writer(1.75, 2.0);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  const std::vector<std::string> whole = {"1\n", "1.25\n", "0.75\n", "1.75\n", "2\n"};
  int reads = 0;
  int status = 0;
  bool first_done = false, second_done = false;
  while (!first_done || !second_done) {
    std::string text = read_text(dir_ / "zoom");
    // A torn or partly written file would give a text that is not in this list.
    ASSERT_THAT(whole, ::testing::Contains(text)) << "after " << reads << " reads";
    ++reads;
    // WNOHANG lets the parent keep reading while a child is still running; each child's exit
    // status must show success.
    if (!first_done && waitpid(first, &status, WNOHANG) == first) {
      first_done = true;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (!second_done && waitpid(second, &status, WNOHANG) == second) {
      second_done = true;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  // Once both children have finished, no temporary file from either process may remain.
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "zoom");
}

using Restore = TempFolder;

TEST_F(Restore, SavedTextsAsTable) {
  const std::string nbsp = "\xC2\xA0";
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    double factor;
  } cases[] = {
      {"1.3\n", 1.25}, {"1.375\n", 1.25},     {"3\n", 2.0},
      {"0\n", 1.0},    {"-2\n", 1.0},         {"text\n", 1.0},
      {"", 1.0},       {" \n 1.75 \n", 1.75}, {std::nullopt, 1.0},
      {"1\n", 1.0},    {nbsp + "1.5\n", 1.5}, {"0.8" + nbsp + "\n", 0.8},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    if (c.file) write_text(dir_ / "zoom", *c.file);
    Zoom zoom;
    // Setting a value first shows that restore stores its result even when that result is 1.0.
    zoom.set(0.5);  // restore always stores
    std::vector<double> applied;
    EXPECT_EQ(restore_with(zoom, dir_, [&](double f) { applied.push_back(f); }), c.factor);
    EXPECT_EQ(zoom.get(), c.factor);
    // 1.0 is never applied; anything else is, once.
    EXPECT_EQ(applied, c.factor == 1.0 ? std::vector<double>{} : std::vector<double>{c.factor});
    // When there was no file, nothing may have been written either; when there was one, its text
    // must be unchanged.
    EXPECT_EQ(c.file ? read_text(dir_ / "zoom") : std::string(),
              c.file.value_or(""));  // restore writes nothing
  }
}

TEST_F(Restore, AFolderInPlaceOfTheFileGivesOne) {
  fs::create_directories(dir_ / "zoom");
  Zoom zoom;
  // The result is 1.0, which is never applied, so the null apply callback is never called.
  EXPECT_EQ(restore_with(zoom, dir_, nullptr), 1.0);
}

TEST(RestoreWithoutFolder, GivesOne) {
  Zoom zoom;
  zoom.set(1.5);
  // Even without a folder, restore stores 1.0, replacing the 1.5 set before.
  EXPECT_EQ(restore_with(zoom, std::nullopt, nullptr), 1.0);
  EXPECT_EQ(zoom.get(), 1.0);
}

// ---- in process: the real app with the real dispatcher, menu handler and setup hook ----

using framework::testing::TestApp;

class ZoomApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder comes from the generated context's identifier and is cleared so each test starts
    // without a saved factor.
    folder_ = *config_folder(generated_context().identifier);
    fs::remove_all(folder_);
  }
  void TearDown() override {
    // The app is destroyed before the folder is removed, so it cannot write into the folder after
    // the cleanup.
    app_.reset();
    fs::remove_all(folder_);
  }
  void start() {
    auto made = wexo_test::shell_app();
    ASSERT_TRUE(made) << made.error().message;
    app_ = std::move(*made);
    // The fake main window records window:zoom and menu:action events so the tests can read them
    // back through events().
    app_->app()->listen("window:zoom", "main", 7);
    app_->app()->listen("menu:action", "main", 8);
  }
  // The scale is read back through the window_zoom command, the same one the page calls.
  double scale() { return app_->call("window_zoom").value().at("scale").get<double>(); }
  std::shared_ptr<framework::testing::FakeWindow> main() { return app_->window("main"); }

  fs::path folder_;
  std::unique_ptr<TestApp> app_;
};

TEST_F(ZoomApp, MenuItemsStepTheZoomOfThePageTheFileAndTheEvent) {
  start();
  auto first = app_->call("window_zoom");
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.value(), json({{"scale", 1}}));

  struct Choice {
    const char* id;
    double factor;
  } choices[] = {{"zoom_in", 1.1}, {"zoom_in_alias", 1.25}, {"zoom_out", 1.1}, {"actual_size", 1.0}};
  std::vector<json> expected_events;
  for (const auto& c : choices) {
    app_->choose_menu_item(c.id);
    EXPECT_EQ(scale(), c.factor) << c.id;
    EXPECT_EQ(main()->state().zoom, c.factor) << c.id;
    EXPECT_EQ(read_text(folder_ / "zoom"), format_factor(c.factor)) << c.id;
    expected_events.push_back({{"scale", c.factor}});
  }
  EXPECT_EQ(main()->events("window:zoom"), expected_events);
  // The zoom items are handled by the app itself, so none of them reaches the page as a
  // menu:action event.
  EXPECT_TRUE(main()->events("menu:action").empty());

  // Reset at 1.0 changes nothing and announces nothing.
  fs::remove(folder_ / "zoom");
  // At 1.0, actual_size changes nothing, so no file is written and no event is added.
  app_->choose_menu_item("actual_size");
  EXPECT_FALSE(fs::exists(folder_ / "zoom"));
  EXPECT_EQ(main()->events("window:zoom").size(), expected_events.size());
}

TEST_F(ZoomApp, SetupRestoresTheSavedFactor) {
  write_text(folder_ / "zoom", "1.3\n");
  start();
  EXPECT_EQ(scale(), 1.25);
  EXPECT_EQ(main()->state().zoom, 1.25);
  EXPECT_TRUE(main()->events("window:zoom").empty());
  // The snapped factor 1.25 is applied without sending an event, and the saved "1.3\n" is left as
  // it was.
  EXPECT_EQ(read_text(folder_ / "zoom"), "1.3\n");
}

TEST_F(ZoomApp, AFailedSavePrintsOneLineAndTheZoomStaysChanged) {
  // A non-empty folder named "zoom" makes the save fail, as in the Steps test.
  fs::create_directories(folder_ / "zoom" / "inside");
  start();
  ::testing::internal::CaptureStderr();
  app_->choose_menu_item("zoom_in");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::StartsWith("zoom: not saved: "));
  // The failure prints exactly one line, which ends in a line feed.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_TRUE(err.ends_with("\n"));
  EXPECT_EQ(scale(), 1.1);
  // The page is still told about the new factor even though saving failed.
  EXPECT_EQ(main()->events("window:zoom"), std::vector<json>{json({{"scale", 1.1}})});
}

}  // namespace
}  // namespace wexo_desktop::core::zoom
