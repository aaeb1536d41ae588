// The real bubblewrap sandbox: what a command can see, write and reach, how its end is reported, its
// limits, and what happens when the sandbox cannot start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>

#include "core/local_files/command/sandbox.h"
#include "support.h"

namespace wexo_desktop::core::local_files::command {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using wexo_test::exists;
using wexo_test::read_text;
using wexo_test::Scratch;

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    s_.file("Work/notes.txt", "notes");
    s_.file("Reference/plan.txt", "plan");
    s_.file("outside/secret.txt", "secret");
    roots_ = {{"g1", "Work", s_.at("Work"), true}, {"g2", "Reference", s_.at("Reference"), false}};
  }

  ReplyResult<CommandResult> run(const std::string& command, bool write = false, bool network = false,
                                 const std::string& cwd = "Work") {
    CommandRequest request{command, cwd, write, network, false};
    return run_command(roots_, request, s_.at("snapshots"), std::nullopt);
  }
  CommandResult ok(const std::string& command, bool write = false, bool network = false,
                   const std::string& cwd = "Work") {
    auto r = run(command, write, network, cwd);
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error().message);
    return r ? *r : CommandResult{};
  }

  Scratch s_;
  std::vector<Root> roots_;
};

TEST_F(Sandbox, RunsTheShellAndReportsHowItEnded) {
  struct Case {
    std::string command;
    std::optional<int> exit_code;
    std::string out, err;
  } cases[] = {
      {"echo hi", 0, "hi\n", ""},
      {"exit 3", 3, "", ""},
      {"echo oops >&2; exit 1", 1, "", "oops\n"},
      // A shell ended by a signal has no exit code; one that exits with 137 by itself has one.
      {"kill -9 $$", std::nullopt, "", ""},
      {"kill -TERM $$", std::nullopt, "", ""},
      {"exit 137", 137, "", ""},
      {"  printf '[%s]' \"$0\"  ", 0, "[/bin/sh]", ""},
      {"pwd", 0, s_.at("Work") + "\n", ""},
      {"no-such-program-here", 127, "", "/bin/sh: 1: no-such-program-here: not found\n"},
  };
  for (const auto& c : cases) {
    const auto r = ok(c.command);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.command;
    EXPECT_EQ(r.stdout_text, c.out) << c.command;
    EXPECT_EQ(r.stderr_text, c.err) << c.command;
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.snapshot, std::nullopt);
    EXPECT_TRUE(r.changes.empty());
    EXPECT_EQ(to_json(r).dump().substr(0, 11), "{\"exitCode\"");
  }
}

TEST_F(Sandbox, OnlyTheFiveVariablesReachTheShell) {
  ::setenv("WEXO_APP_SECRET", "leak", 1);
  const auto r = ok("env | sort");
  ::unsetenv("WEXO_APP_SECRET");
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("leak")));
  std::vector<std::string> lines;
  std::string home;
  for (std::size_t at = 0; at < r.stdout_text.size();) {
    const auto end = r.stdout_text.find('\n', at);
    lines.push_back(r.stdout_text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 6u) << r.stdout_text;  // the five, and the shell's own PWD
  EXPECT_THAT(lines[0], StartsWith("HOME=/"));
  home = lines[0].substr(5);
  EXPECT_THAT(home, HasSubstr("/wexo-cmd-"));
  EXPECT_EQ(lines[1], "LANG=C.UTF-8");
  EXPECT_EQ(lines[2], "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(lines[3], "PWD=" + s_.at("Work"));
  EXPECT_EQ(lines[4], "TERM=dumb");
  EXPECT_EQ(lines[5], "TMPDIR=" + home + "/");
  // The temporary folder lives for the call only.
  EXPECT_FALSE(exists(home));
}

TEST_F(Sandbox, WritesLandOnlyInTheFolderAndTheTemporaryFolder) {
  // Read only: the folder can be read but not written; the temporary folder can.
  auto r = ok("cat notes.txt; touch new.txt; echo \"touch $?\"; echo t > \"$TMPDIR/t\" && cat \"$HOME/t\"");
  EXPECT_EQ(r.stdout_text, "notestouch 1\nt\n");
  EXPECT_FALSE(exists(s_.at("Work/new.txt")));

  // With write, the folder too, and nowhere else: not the other shared folder, not the new root, not
  // the system's folders.
  const std::string attempts =
      "for p in new.txt ../Reference/x /x /etc/x /usr/x /tmp/x /dev/shm/x; do"
      "  if ( : > \"$p\" ) 2>/dev/null; then echo \"wrote $p\"; fi; done";
  r = ok(attempts, true);
  EXPECT_EQ(r.stdout_text, "wrote new.txt\n");
  EXPECT_TRUE(exists(s_.at("Work/new.txt")));
  EXPECT_FALSE(exists(s_.at("Reference/x")));
}

TEST_F(Sandbox, FilesThatAreNotSharedCannotBeRead) {
  const auto r =
      ok("cat " + s_.at("outside/secret.txt") + "; ls " + s_.root() + "; cat ../Reference/plan.txt");
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("secret")));
  // Only the shared folders (and the folder of the temporary one) are there.
  EXPECT_THAT(r.stdout_text, HasSubstr("Reference\nWork\n"));
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("outside")));
  EXPECT_THAT(r.stdout_text, HasSubstr("plan"));
  EXPECT_THAT(r.stderr_text, HasSubstr("No such file"));
}

TEST_F(Sandbox, NestedReadOnlyFolderStaysReadOnly) {
  s_.file("Work/Fixed/data.txt", "fixed");
  roots_.push_back({"g3", "Fixed", s_.at("Work/Fixed"), false});
  s_.link("Work/via-link", s_.at("Work/Fixed"));
  const auto r = ok(
      "for p in Fixed/x via-link/x Fixed/data.txt; do ( : > \"$p\" ) 2>/dev/null && echo \"wrote $p\"; done;"
      " mv Fixed Moved 2>/dev/null && echo moved; rm -f Fixed/data.txt 2>/dev/null; touch ok.txt && echo ok",
      true);
  EXPECT_EQ(r.stdout_text, "ok\n");
  EXPECT_EQ(read_text(s_.at("Work/Fixed/data.txt")), "fixed");
  EXPECT_FALSE(exists(s_.at("Work/Fixed/x")));
  EXPECT_TRUE(exists(s_.at("Work/ok.txt")));
}

TEST_F(Sandbox, FolderNamesWithQuotesAndBackslashes) {
  const auto odd = s_.dir("we\"ird\\na'me $x");
  roots_.push_back({"g3", "Odd", odd, true});
  const auto r = ok("pwd; echo x > made.txt", true, false, "Odd");
  EXPECT_EQ(r.stdout_text, odd + "\n");
  EXPECT_EQ(read_text(odd + "/made.txt"), "x\n");
}

TEST_F(Sandbox, TheNetworkIsReachableOnlyWhenAsked) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string connect = "bash -c 'echo hello > /dev/tcp/127.0.0.1/" +
                              std::to_string(ntohs(address.sin_port)) +
                              "' 2>/dev/null && echo reached || echo refused";

  EXPECT_EQ(ok(connect).stdout_text, "refused\n");
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  EXPECT_EQ(ok(connect, false, true).stdout_text, "reached\n");
  const int accepted = ::accept(listener, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  if (accepted >= 0) ::close(accepted);
  ::close(listener);
}

TEST_F(Sandbox, BackgroundJobsEndWithTheCall) {
  const auto started = std::chrono::steady_clock::now();
  const auto r = ok("(sleep 2; touch late.txt) & sleep 100 & echo started", true);
  EXPECT_EQ(r.stdout_text, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(exists(s_.at("Work/late.txt")));
}

TEST_F(Sandbox, TimeLimitKillsTheRun) {
  Scratch tmp;
  const auto temp = tmp.dir("t");
  auto temp_fd = framework::sys::open(temp, O_PATH | O_DIRECTORY);
  auto work_fd = framework::sys::open(s_.at("Work"), O_PATH | O_DIRECTORY);
  ASSERT_TRUE(temp_fd && work_fd);
  const Mount work{s_.at("Work"), work_fd->get()};
  const auto policy = profile(std::span(&work, 1), {}, {}, {temp, temp_fd->get()}, false);
  const auto started = std::chrono::steady_clock::now();
  auto r = run_sandboxed(policy, "echo partial; sleep 30", s_.at("Work"), temp, std::chrono::seconds(1));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, std::nullopt);
  EXPECT_EQ(r->stdout_text, "partial\n");
  EXPECT_GE(r->ms, 1000u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(Sandbox, OutputIsCutAtItsLimitAndMadeValidText) {
  auto r = ok("head -c 65536 /dev/zero | tr '\\0' a");
  EXPECT_EQ(r.stdout_text, std::string(65536, 'a'));
  EXPECT_FALSE(r.truncated);

  r = ok("head -c 65537 /dev/zero | tr '\\0' b >&2");
  EXPECT_EQ(r.stderr_text, std::string(65536, 'b'));
  EXPECT_TRUE(r.truncated);

  // Much more than a pipe holds: the shell is never stalled, the rest is dropped.
  r = ok("head -c 20000000 /dev/zero; echo done >&2");
  EXPECT_EQ(r.stdout_text.size(), 65536u);
  EXPECT_EQ(r.stderr_text, "done\n");
  EXPECT_TRUE(r.truncated);

  r = ok("printf 'a\\377b\\303'");
  EXPECT_EQ(r.stdout_text,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(SandboxStart, ASandboxThatCannotStartRunsNothing) {
  Scratch s;
  const Root root{"g1", "Work", s.dir("Work"), true};
  const auto snapshots = s.at("snapshots");
  for (const std::string program : {"/nonexistent/bwrap", "/bin/false", "/bin/true"}) {
    use_sandbox_program(program);
    CommandRequest request{"touch ran.txt", "Work", true, false, true};
    auto r = run_command(std::span(&root, 1), request, snapshots, std::nullopt);
    use_sandbox_program("");
    ASSERT_FALSE(r) << program;
    EXPECT_EQ(r.error().code, "os_error");
    EXPECT_EQ(r.error().message, "the sandbox for the command didn't start");
    EXPECT_FALSE(exists(s.at("Work/ran.txt")));
    // The undo copy made for the run is gone again.
    EXPECT_TRUE(wexo_test::names_in(snapshots).empty()) << program;
  }
}

}  // namespace
}  // namespace wexo_desktop::core::local_files::command
