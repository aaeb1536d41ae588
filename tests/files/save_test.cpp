// Saving downloads: the rules for names, bodies and runnable kinds; write_marked on this file system and,
// in child processes, on file systems without user attributes, full ones and as an unprivileged user;
// save_file end to end through the in-process app with scripted dialogs.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/local_files/error_kind.h"
#include "framework/testing/app.h"
#include "shell_app.h"
#include "temp_dir.h"

namespace wexo_desktop::core::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using wexo_test::read_text;
using wexo_test::TempDir;
using wexo_test::write_text;

// Registering at static initialisation makes gtest call the environment's SetUp before the first
// test in this binary; the constant exists only so that the call runs.
const auto* const config_home = ::testing::AddGlobalTestEnvironment(new wexo_test::ConfigHome);

// Copies every char of the view, so a string built with an explicit length, such as
// std::string("a\0b", 3), keeps its embedded zero bytes.
framework::Bytes bytes_of(std::string_view text) {
  return framework::Bytes(text.begin(), text.end());
}

// getxattr returns -1 when the attribute is missing, when the file system has no user attributes,
// or when the value is longer than the 256-byte buffer; each of these gives nullopt. Otherwise n
// is the value's length.
std::optional<std::string> mark_of(const fs::path& path) {
  char value[256];
  const auto n = ::getxattr(path.c_str(), std::string(MARK_ATTRIBUTE).c_str(), value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(n));
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // Sorting makes the comparisons with expected vectors independent of the order in which the
  // directory lists its entries.
  std::sort(out.begin(), out.end());
  return out;
}

// The mark is "0081;", then at least eight lowercase hex digits, then ";Wexo;". The open-ended
// {8,} also accepts a timestamp that has outgrown eight digits, as mark_value(0x100000000) does.
const std::regex kMark("0081;[0-9a-f]{8,};Wexo;");

// Each case pairs the raw header text with the name the user is offered. Percent escapes are
// decoded first, and a separator, whether escaped or a literal backslash, keeps only what follows
// it: "a%2Fb.txt" becomes "b.txt". Anything left unusable falls back to "download".
TEST(SuggestedName, EveryStep) {
  struct Case {
    std::string header, name;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"my%20notes.txt", "my notes.txt"},
      {"100%25.txt", "100%.txt"},
      {"a%2Fb.txt", "b.txt"},
      {"a%5cb.txt", "b.txt"},
      {"..\\..\\etc\\passwd", "passwd"},
      // A bad escape anywhere spoils the whole text.
      {"report%2", "download"},
      {"good%20part%", "download"},
      {"%zz.txt", "download"},
      {"%FF.txt", "download"},
      {"%-1.txt", "download"},
      // The quirk: "+" and one hex digit read as a number too.
      {"a%+Ab.txt", "a_b.txt"},
      {"a%+41.txt", "a_1.txt"},
      {"a%4+.txt", "download"},
      {"a:b?.txt", "a_b_.txt"},
      {"\"*<>|", "_____"},
      {"a\tb.txt", "a_b.txt"},
      {"%C2%85x%7F", "_x_"},
      {"%E2%80%AEevil.txt", "evil.txt"},
      {"in%C2%ADvis%EF%BB%BFible%F3%A0%80%81.txt", "invisible.txt"},
      {"notes.txt...", "notes.txt"},
      {"...", "download"},
      {"%2e%2e", "download"},
      {" . name . ", ". name"},
      {"%C2%A0spaced%E3%80%80", "spaced"},
      {"", "download"},
      {"folder/", "download"},
  };
  // Streaming the header into the failure message names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(suggested_name(c.header), c.name) << c.header;

  // 300 one-byte characters are cut to 255 bytes.
  EXPECT_EQ(suggested_name(std::string(300, 'a')), std::string(255, 'a'));
  // 128 two-byte characters after "a" make 257 bytes. Since 255 = 1 + 2·127, a plain cut at 255
  // already ends between characters, so substr gives the expected text.
  std::string e_acute;
  for (int i = 0; i < 128; ++i) e_acute += "\xC3\xA9";
  EXPECT_EQ(suggested_name("a" + e_acute), ("a" + e_acute).substr(0, 255)) << "whole characters only";
  // Nothing is trimmed after the cut.
  EXPECT_EQ(suggested_name(std::string(254, 'a') + " b"), std::string(254, 'a') + " ");
}

// proposed_name answers "download" for a missing header or for any non-ASCII or control byte other
// than tab. A tab gets through and is then replaced by "_", as in suggested_name.
TEST(SuggestedName, TheHeaderMustBeVisibleAscii) {
  const std::string tab = "a\tb.txt", accented = "caf\xC3\xA9.txt", control = "a\x01.txt";
  EXPECT_EQ(proposed_name(nullptr), "download");
  EXPECT_EQ(proposed_name(&accented), "download");
  EXPECT_EQ(proposed_name(&control), "download");
  EXPECT_EQ(proposed_name(&tab), "a_b.txt");
}

// Case and trailing spaces or dots do not matter ("x. EXE " counts), only the text after the last
// dot is checked ("setup.exe.txt" does not count), and a leading dot or an empty extension is no
// extension.
TEST(IsRunnable, OnlyTheLastExtensionCounts) {
  struct Case {
    const char* name;
    bool runnable;
  } cases[] = {
      {"tool.SH", true},          {"Photo.app", true},     {"report.pdf.exe", true}, {"x. EXE ", true},
      {"launcher.desktop", true}, {"Tool.AppImage", true}, {"page.url", true},       {"a.ps1", true},
      {"archive.tar.gz", false},  {"README", false},       {"setup.exe.txt", false}, {".bashrc", false},
      {"name.", false},           {"script.shx", false},
  };
  // Streaming the name into the failure message shows which case failed.
  for (const auto& c : cases) EXPECT_EQ(is_runnable(c.name), c.runnable) << c.name;
}

// A body is either raw bytes, kept as they are, or a JSON array of integers from 0 to 255. Every
// other JSON value is refused with the same invalid_request error.
TEST(FileBytes, RawBytesOrAnArrayOfBytes) {
  auto raw = file_bytes(Body(bytes_of(std::string("a\0b", 3))), false);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, bytes_of(std::string("a\0b", 3)));
  auto array = file_bytes(Body(json::parse("[104, 105, 0, 255]")), false);
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (framework::Bytes{104, 105, 0, 255}));
  EXPECT_EQ(file_bytes(Body(json::array()), false)->size(), 0u);
  // -0 passes as the byte 0, while 1.0 and 1.5 are refused in the loop below.
  auto minus_zero = file_bytes(Body(json::parse("[-0, 1]")), false);
  ASSERT_TRUE(minus_zero);
  EXPECT_EQ(*minus_zero, (framework::Bytes{0, 1}));
  for (const char* text : {"[256]", "[-1]", "[1.5]", "[1.0]", "[\"1\"]", "[null]", "[[1]]", "{}", "\"hi\"",
                           "5", "true", "null"}) {
    auto refused = file_bytes(Body(json::parse(text)), false);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().code, "invalid_request");
    EXPECT_EQ(refused.error().message, "the body must be the file's bytes");
  }
  // With the second argument true, even an empty body is refused as too_large.
  auto cut = file_bytes(Body(framework::Bytes{}), true);
  ASSERT_FALSE(cut);
  EXPECT_EQ(json(cut.error().to_json()),
            json({{"code", "too_large"}, {"message", "the file is over 1 GiB"}}));
}

// mark_value writes the seconds in lowercase hex, zero-padded to eight digits and longer when
// needed. temporary_name hides the name behind a leading dot and adds the pid, the clock value and
// the ".wexo-saving" suffix.
TEST(Mark, ValueAndTemporaryNames) {
  EXPECT_EQ(mark_value(0), "0081;00000000;Wexo;");
  EXPECT_EQ(mark_value(0x65f0a1b2), "0081;65f0a1b2;Wexo;");
  EXPECT_EQ(mark_value(0x100000000), "0081;100000000;Wexo;");

  EXPECT_EQ(temporary_name("report.pdf", 42, 7), ".report.pdf.42-7.wexo-saving");
  // Invalid UTF-8 in the name is replaced, not copied into the temporary name.
  EXPECT_EQ(temporary_name("\xFF.txt", 1, 2), ".\xEF\xBF\xBD.txt.1-2.wexo-saving");
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "\xC3\xA9";
  // The 400-byte name must be cut so that the temporary name fits in 255 bytes.
  const auto cut = temporary_name(long_name, 123456, 1700000000123456789);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(cut.ends_with(".123456-1700000000123456789.wexo-saving"));
  // The suffix ".123456-1700000000123456789.wexo-saving" is 39 bytes, which leaves at most 215
  // bytes for the name after the leading dot. That kept count must be even so that no two-byte
  // character is split.
  EXPECT_EQ((cut.size() - std::string(".123456-1700000000123456789.wexo-saving").size() - 1) % 2, 0u)
      << "cut between characters";
}

// ---- write_marked ----

class WriteMarked : public ::testing::Test {
 protected:
  // Path of `name` inside this test's scratch folder.
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  // True when no entry carries the suffix that temporary_name appends.
  bool no_temporaries() const {
    for (const auto& name : names_in(dir_.path()))
      if (name.ends_with(".wexo-saving")) return false;
    return true;
  }
  // Scratch folder for each test; gtest builds a new fixture for every test, so tests do not share
  // it.
  TempDir dir_;
};

// Checks the content, the mark's pattern and timestamp, and that only the target is left in the
// folder.
TEST_F(WriteMarked, TheFileAppearsWholeAndMarked) {
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(write_marked(at("new.txt"), bytes_of("content")));
  EXPECT_EQ(read_text(at("new.txt")), "content");
  const auto mark = mark_of(at("new.txt"));
  ASSERT_TRUE(mark);
  EXPECT_TRUE(std::regex_match(*mark, kMark)) << *mark;
  // substr(5, size - 11) drops the 5 characters of "0081;" and the 6 of ";Wexo;" and leaves only
  // the hex seconds for stoull to read in base 16.
  const auto seconds = std::stoull(mark->substr(5, mark->size() - 11), nullptr, 16);
  // Five seconds of slack covers a clock second that ticks over between `before` and the write.
  EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(std::chrono::system_clock::to_time_t(before)),
              5.0);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"new.txt"});

  // An empty body replaces a non-empty file, and no temporary is left beside it.
  ASSERT_TRUE(write_marked(at("new.txt"), bytes_of("")));  // replaces
  EXPECT_EQ(read_text(at("new.txt")), "");
  EXPECT_TRUE(no_temporaries());
}

TEST_F(WriteMarked, LinksAreReplacedOrPassedOverNeverFollowed) {
  TempDir outside;
  write_text(outside.path() / "keep.txt", "outside");
  // The target is a link: the link is replaced, what it points to is untouched.
  fs::create_symlink(outside.path() / "keep.txt", at("target.txt"));
  // The saved file takes the link's place as a regular file, and the link's target keeps its
  // content.
  ASSERT_TRUE(write_marked(at("target.txt"), bytes_of("saved")));
  EXPECT_FALSE(fs::is_symlink(at("target.txt")));
  EXPECT_EQ(read_text(at("target.txt")), "saved");
  EXPECT_EQ(read_text(outside.path() / "keep.txt"), "outside");

  // A link planted at the temporary name: another name is taken, the link is neither followed nor removed.
  static std::uint64_t tick;
  // tick is static so that the capture-less clock lambda can use it. The first value it hands out
  // is the one whose temporary name is planted below.
  tick = 1'700'000'000'000'000'000;
  // Returns tick, then increments it, so write_marked's first temporary name collides with the
  // link and the next call gives it a fresh one.
  const auto clock = [] { return tick++; };
  // The symlink sits under the exact temporary name the first clock value produces for this
  // process.
  fs::create_symlink(outside.path() / "keep.txt", at(temporary_name("other.txt", ::getpid(), tick)));
  ASSERT_TRUE(write_marked(at("other.txt"), bytes_of("other"), clock));
  EXPECT_EQ(read_text(at("other.txt")), "other");
  EXPECT_EQ(read_text(outside.path() / "keep.txt"), "outside");
  // The planted link is still in place afterwards, so write_marked neither removed it nor wrote
  // through it.
  EXPECT_TRUE(fs::is_symlink(at(temporary_name("other.txt", ::getpid(), 1'700'000'000'000'000'000))));
}

TEST_F(WriteMarked, AFailedWriteLeavesNoTemporaryAndTheTargetAlone) {
  write_text(at("folder/inside.txt"), "kept");
  // Writing over a folder fails with "is a directory". The folder's content survives, and no
  // temporary is left next to it.
  auto over_folder = write_marked(at("folder"), bytes_of("x"));
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(local_files::kind_description(over_folder.error().errno_value()), "is a directory");
  EXPECT_EQ(read_text(at("folder/inside.txt")), "kept");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"folder"});

  // A missing parent folder fails with ENOENT.
  EXPECT_EQ(write_marked(at("missing/new.txt"), bytes_of("x")).error().errno_value(), ENOENT);
  // Empty, relative and root targets, and targets ending in "/.." or "/.", are refused with
  // EINVAL.
  for (const std::string& target :
       std::vector<std::string>{"", "relative.txt", "/", at("x").string() + "/..", at("x").string() + "/."})
    EXPECT_EQ(write_marked(target, bytes_of("x")).error().errno_value(), EINVAL) << target;
}

// Whether the process `pid` has a file of `folder` open (named there, or unnamed in it).
bool writes_in(pid_t pid, const fs::path& folder) {
  // With the error_code overloads, an exited process or an unreadable fd ends the loop or skips
  // the entry instead of throwing. An unnamed file still links to a path under the folder, so it
  // is found too.
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with(folder.string() + "/")) return true;
  }
  return false;
}

// A save killed with SIGKILL while it writes a large body leaves nothing that outlives the next save into
// the folder, whether the file system lets the file stay unnamed or not.
TEST_F(WriteMarked, ASaveKilledMidWayLeavesNoTemporary) {
  // Both modes run, because a killed save must leave nothing behind whether or not its temporary
  // had a name.
  for (const auto unnamed : {framework::Unnamed::when_possible, framework::Unnamed::never}) {
    // The save runs in a forked child so that it can be killed with SIGKILL part-way without
    // taking the test down.
    const pid_t saver = ::fork();
    if (saver == 0) {
      // 256u << 20 is 268,435,456 bytes, large enough that the write is still running when the
      // kill arrives. _exit skips the child's copy of gtest's exit handling.
      static_cast<void>(write_marked(at("big.bin"), framework::Bytes(256u << 20, 'x'), now_ns, unnamed));
      ::_exit(0);
    }
    // Polls every 100 µs for up to 30 s, until the child has a file of the folder open, so the
    // kill lands during the write.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!writes_in(saver, dir_.path()) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    ::kill(saver, SIGKILL);
    int status = 0;
    ::waitpid(saver, &status, 0);
    // If the child exited on its own, the kill did not interrupt anything and the test would prove
    // nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the save ended before it was killed";
    // The target must not exist, since the file only gets its name once it is whole.
    ASSERT_FALSE(fs::exists(at("big.bin")));

    // A later save into the same folder must leave only its own file, so no temporary of the
    // killed save outlives it.
    ASSERT_TRUE(write_marked(at("next.txt"), bytes_of("next"), now_ns, unnamed));
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"next.txt"});
    // Clears the folder for the second mode.
    fs::remove(at("next.txt"));
  }
}

// Runs `body` in a child process (which may change its mounts or its user) and answers its exit status.
int in_child(const std::function<int()>& body) {
  // The child's exit code carries the body's result, and _exit keeps it from running the parent's
  // exit handlers.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that ends by a signal reports 100, which matches none of the check codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Exit codes of the child checks.
constexpr int Passed = 0, NoMount = 90, Failed = 1;

// Each test mounts a file system of its own kind over the scratch folder inside a child, so the
// parent's view of the folder never changes.
class OtherFileSystems : public WriteMarked {
 protected:
  void SetUp() override {
    // Without root, unshare and mount would fail, so these tests are skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root (CI runs as root)";
  }
  // Mounts a file system of `type` at the scratch folder in a mount namespace of the child's own.
  static bool mount_here(const fs::path& where, const char* type, const char* options) {
    // The new mount namespace is first made recursively private, so the mount below does not
    // propagate to the parent's namespace. If any step fails, the result is false and the caller
    // reports NoMount.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(type, where.c_str(), type, 0, options) == 0;
  }
};

// ramfs has no user attributes: the file must still be saved, without a mark and without a
// temporary.
TEST_F(OtherFileSystems, WithoutUserAttributesTheFileIsSavedUnmarked) {
  const int status = in_child([&] {
    if (!mount_here(dir_.path(), "ramfs", nullptr)) return NoMount;
    // Failed + 1 to + 3 tell the parent which check in the child failed.
    if (!write_marked(at("stick.txt"), bytes_of("saved"))) return Failed + 1;
    if (read_text(at("stick.txt")) != "saved" || mark_of(at("stick.txt"))) return Failed + 2;
    return names_in(dir_.path()) == std::vector<std::string>{"stick.txt"} ? Passed : Failed + 3;
  });
  // Only a failed mount skips the test; any other status is checked.
  if (status == NoMount) GTEST_SKIP() << "this machine does not let root mount a ramfs";
  EXPECT_EQ(status, Passed);
}

// The tmpfs holds 64 KiB and the body is 1 << 20 = 1,048,576 bytes, so the write runs out of space
// part-way.
TEST_F(OtherFileSystems, AFullDiskKeepsTheOldFile) {
  const int status = in_child([&] {
    if (!mount_here(dir_.path(), "tmpfs", "size=64k")) return NoMount;
    write_text(at("old.txt"), "old content");
    auto written = write_marked(at("old.txt"), framework::Bytes(1 << 20, 'x'));
    // The save must fail with "no storage space", and the old file must keep its content with no
    // temporary left.
    if (written || local_files::kind_description(written.error().errno_value()) != "no storage space")
      return Failed + 1;
    if (read_text(at("old.txt")) != "old content") return Failed + 2;
    return names_in(dir_.path()) == std::vector<std::string>{"old.txt"} ? Passed : Failed + 3;
  });
  if (status == NoMount) GTEST_SKIP() << "this machine does not let root mount a tmpfs";
  EXPECT_EQ(status, Passed);
}

// With mode 0555, the folder can be listed but no file can be created in it.
TEST_F(WriteMarked, AFolderWithoutWritePermission) {
  ::chmod(dir_.path().c_str(), 0555);
  const int status = in_child([&] {
    // Root may write anywhere: the check runs as nobody.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return NoMount;
    auto written = write_marked(at("new.txt"), bytes_of("x"));
    if (written || local_files::kind_description(written.error().errno_value()) != "permission denied")
      return Failed;
    return names_in(dir_.path()).empty() ? Passed : Failed + 1;
  });
  ::chmod(dir_.path().c_str(), 0755);
  // The permissions are restored before the check, so the scratch folder stays writable whatever
  // the status.
  EXPECT_EQ(status, Passed);
}

// ---- save_file ----

class SaveFile : public ::testing::Test {
 protected:
  // Builds the in-process app and replaces its alert and save dialogs with recorders. The alert
  // answers confirm_, and the save panel answers choose_, where nullopt means the panel was
  // cancelled.
  void SetUp() override {
    auto made = wexo_test::shell_app();
    ASSERT_TRUE(made) << made.error().message;
    app_ = std::move(*made);
    auto& dialogs = app_->dialogs();
    dialogs.alert = [this](const framework::Alert& alert) {
      alerts_.push_back(alert);
      return confirm_;
    };
    dialogs.save = [this](const framework::SavePick& pick) {
      picks_.push_back(pick);
      return choose_;
    };
  }
  // The app is released in TearDown, before the fixture's members are destroyed.
  void TearDown() override { app_.reset(); }

  // Sends body as raw bytes. The name header is added only when `name` is set, so nullopt tests a
  // missing header.
  framework::testing::CallResult save(std::string_view body, const std::optional<std::string>& name) {
    framework::testing::CallOptions options;
    if (name) options.headers.push_back({"x-wexo-file-name", *name});
    return app_->call_raw("save_file", bytes_of(body), options);
  }
  // Sends body as JSON text with null args, which is how an array-of-bytes body arrives.
  framework::testing::CallResult save_json(const std::string& body, const std::string& name) {
    framework::testing::CallOptions options;
    options.headers.push_back({"x-wexo-file-name", name});
    options.body = body;
    return app_->call("save_file", nullptr, options);
  }
  fs::path at(const std::string& name) const { return dir_.path() / name; }

  TempDir dir_;
  std::unique_ptr<framework::testing::TestApp> app_;
  // The answer the scripted alert gives.
  bool confirm_ = true;
  // The path the scripted save panel picks.
  std::optional<std::string> choose_;
  // Every alert shown, in order.
  std::vector<framework::Alert> alerts_;
  // Every save panel shown, in order.
  std::vector<framework::SavePick> picks_;
};

const json kSaved = {{"saved", true}};
const json kNotSaved = {{"saved", false}};

TEST_F(SaveFile, SavedAndMarkedUnderTheChosenName) {
  choose_ = at("my notes.txt");
  // The header is percent-escaped, and the panel is offered the decoded name.
  auto r = save("the notes", "my%20notes.txt");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, R"({"saved":true})");
  ASSERT_EQ(picks_.size(), 1u);
  EXPECT_EQ(picks_[0].suggested_name, "my notes.txt");
  EXPECT_EQ(picks_[0].title, "");
  EXPECT_EQ(picks_[0].folder, std::nullopt);
  EXPECT_TRUE(alerts_.empty());
  EXPECT_EQ(read_text(at("my notes.txt")), "the notes");
  // value_or("") turns a missing mark into a failed match instead of an exception.
  EXPECT_TRUE(std::regex_match(mark_of(at("my notes.txt")).value_or(""), kMark));
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"my notes.txt"});

  // A JSON array of bytes, and the proposed name without a usable header.
  choose_ = at("hi.txt");
  EXPECT_EQ(save_json("[104, 105]", "hi.txt").value(), kSaved);
  EXPECT_EQ(read_text(at("hi.txt")), "hi");
  // This call has no header and the next has a non-ASCII one, so save panels 2 and 3 are both
  // offered "download".
  ASSERT_TRUE(save("x", std::nullopt).ok);
  ASSERT_TRUE(save("x", "caf\xC3\xA9.txt").ok);
  EXPECT_EQ(picks_.at(2).suggested_name, "download");
  EXPECT_EQ(picks_.at(3).suggested_name, "download");
}

// When a runnable kind is declined, the save panel is never shown. When it is accepted, the panel
// is shown once and the file is written.
TEST_F(SaveFile, ARunnableKindIsConfirmedFirst) {
  choose_ = at("tool.sh");
  confirm_ = false;
  EXPECT_EQ(save("#!/bin/sh", "tool.sh").value(), kNotSaved);
  EXPECT_TRUE(picks_.empty()) << "no save panel after a declined confirmation";
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].title, "Save this file?");
  EXPECT_EQ(
      alerts_[0].message,
      "\xE2\x80\x9Ctool.sh\xE2\x80\x9D is a kind of file that can run on your computer when it is opened. "
      "Save it only if you asked for it and trust what is in it.");
  EXPECT_EQ(alerts_[0].ok_label, "Save");
  EXPECT_EQ(alerts_[0].cancel_label, "Cancel");

  confirm_ = true;
  EXPECT_EQ(save("#!/bin/sh", "tool.sh").value(), kSaved);
  EXPECT_EQ(read_text(at("tool.sh")), "#!/bin/sh");
  // The only save panel is the one from the accepted attempt.
  EXPECT_EQ(picks_.size(), 1u);
}

// A cancelled panel answers saved false and creates no file.
TEST_F(SaveFile, ACancelledPanelWritesNothing) {
  choose_ = std::nullopt;
  EXPECT_EQ(save("x", "a.txt").value(), kNotSaved);
  EXPECT_EQ(picks_.size(), 1u);
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(SaveFile, AFailedWriteKeepsWhatWasThere) {
  write_text(at("taken/inside.txt"), "kept");
  choose_ = at("taken");
  auto r = save("x", "taken");
  EXPECT_FALSE(r.ok);
  // Choosing a folder reports write_failed with the error's description, and the folder is left as
  // it was.
  EXPECT_EQ(r.value(), json({{"code", "write_failed"}, {"message", "is a directory"}}));
  EXPECT_EQ(read_text(at("taken/inside.txt")), "kept");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"taken"});
}

TEST_F(SaveFile, BadBodiesAreRefusedBeforeAnyDialog) {
  choose_ = at("x.txt");
  const json not_bytes = {{"code", "invalid_request"}, {"message", "the body must be the file's bytes"}};
  // Each of these bodies is refused as invalid_request, with no dialog shown.
  for (const char* body : {"{}", "{\"request\": [1]}", "\"hi\"", "[256]", "[1.5]", "[-1]", "null", "true"}) {
    auto r = save_json(body, "x.txt");
    EXPECT_FALSE(r.ok) << body;
    EXPECT_EQ(r.value(), not_bytes) << body;
  }
  // The largest file is 1 GiB; the bridge does not read a larger body whole, and the command refuses it.
  framework::Bytes huge;
  // Reserving one byte beyond the limit lets push_back below grow the vector without reallocating
  // a 1 GiB buffer.
  huge.reserve(MAX_FILE_BYTES + 1);
  huge.resize(MAX_FILE_BYTES);
  // A body of exactly MAX_FILE_BYTES is accepted, and its bytes are moved back into huge.
  auto whole = file_bytes(Body(std::move(huge)), false);
  ASSERT_TRUE(whole);
  huge = std::move(*whole);
  // One byte over the limit is refused as too_large, before any dialog or write.
  huge.push_back(0);
  auto r = app_->call_raw("save_file", std::move(huge), {});
  EXPECT_EQ(r.value(), json({{"code", "too_large"}, {"message", "the file is over 1 GiB"}}));
  EXPECT_TRUE(picks_.empty());
  EXPECT_TRUE(alerts_.empty());
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(SaveFile, AWindowThatIsGoneShowsNoDialog) {
  // Setting fail_with makes the main window act as gone, so the call fails before any dialog
  // opens.
  auto window = app_->window("main");
  auto state = window->state();
  state.fail_with = "window not found";
  window->set_state(state);
  choose_ = at("x.txt");
  auto r = save("x", "x.txt");
  EXPECT_EQ(r.value(), json({{"code", "window_unavailable"}, {"message", "the app window is gone"}}));
  EXPECT_TRUE(picks_.empty());
}

TEST_F(SaveFile, ADialogDroppedWithoutAnAnswerEndsTheCallAndSavesNothing) {
  // Dialogs end without an answer. Both names end the call with window_unavailable, and "run.sh"
  // stops at its confirmation alert.
  app_->dialogs().unanswered = true;
  choose_ = at("x.txt");
  for (const char* name : {"x.txt", "run.sh"}) {  // the save panel, and the alert before it
    auto r = save("x", name);
    EXPECT_EQ(r.value(), json({{"code", "window_unavailable"}, {"message", "the dialog did not finish"}}))
        << name;
  }
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

// The main thread drops the work of showing the dialog (its loop has ended): the call ends, saving nothing.
TEST_F(SaveFile, ADialogTheMainThreadDropsEndsTheCall) {
  choose_ = at("x.txt");
  // Main-thread work is dropped only around this call and is switched back on before the checks.
  app_->drop_main_work(true);
  auto r = save("x", "x.txt");
  app_->drop_main_work(false);
  EXPECT_EQ(r.value(), json({{"code", "window_unavailable"}, {"message", "the app window is gone"}}));
  EXPECT_TRUE(picks_.empty());
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

}  // namespace
}  // namespace wexo_desktop::core::files
