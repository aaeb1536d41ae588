// The real bubblewrap sandbox: what a command can see, write and reach, how its end is reported, its
// limits, and what happens when the sandbox cannot start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>

#include "core/local_files/command/bounds.h"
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

// Work is shared writable and Reference read-only; outside is never shared, so tests can check it
// stays unseen.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body.
    SKIP_WITHOUT_SANDBOX();
    s_.file("Work/notes.txt", "notes");
    s_.file("Reference/plan.txt", "plan");
    s_.file("outside/secret.txt", "secret");
    // The names "Work" and "Reference" are what a request's cwd uses; the last field is true only
    // for Work, which is the only root the write tests change.
    roots_ = {{"g1", "Work", s_.at("Work"), true}, {"g2", "Reference", s_.at("Reference"), false}};
  }

  ReplyResult<CommandResult> run(const std::string& command, bool write = false, bool network = false,
                                 const std::string& cwd = "Work") {
    // snapshot is always false here, so the snapshots folder is never filled by these tests.
    CommandRequest request{command, cwd, write, network, false};
    return run_command(roots_, request, s_.at("snapshots"), std::nullopt);
  }
  // A failed run is recorded and an empty CommandResult is returned, so the caller's checks fail
  // instead of reading an error as a result.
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
  // Each case also checks that a run without write reports no undo copy and no changes.
  for (const auto& c : cases) {
    const auto r = ok(c.command);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.command;
    EXPECT_EQ(r.stdout_text, c.out) << c.command;
    EXPECT_EQ(r.stderr_text, c.err) << c.command;
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.snapshot, std::nullopt);
    EXPECT_TRUE(r.changes.empty());
    // The JSON form starts with exitCode, the same order request_test checks.
    EXPECT_EQ(to_json(r).dump().substr(0, 11), "{\"exitCode\"");
  }
}

// A variable set in the test process must not reach the command.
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
  // sort puts the lines in a fixed order: HOME, LANG, PATH, PWD, TERM, TMPDIR.
  ASSERT_EQ(lines.size(), 6u) << r.stdout_text;  // the five, and the shell's own PWD
  EXPECT_THAT(lines[0], StartsWith("HOME=/"));
  home = lines[0].substr(5);
  // HOME is a per-call temporary folder, and TMPDIR names the same folder with a trailing slash.
  EXPECT_THAT(home, HasSubstr("/wexo-cmd-"));
  EXPECT_EQ(lines[1], "LANG=C.UTF-8");
  EXPECT_EQ(lines[2], "PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin");
  EXPECT_EQ(lines[3], "PWD=" + s_.at("Work"));
  EXPECT_EQ(lines[4], "TERM=dumb");
  EXPECT_EQ(lines[5], "TMPDIR=" + home + "/");
  // The temporary folder lives for the call only.
  EXPECT_FALSE(exists(home));
}

// Run without write, Work can be read but not written, while the temporary folder can be, and HOME
// reaches the same file.
TEST_F(Sandbox, WritesLandOnlyInTheFolderAndTheTemporaryFolder) {
  // Read only: the folder can be read but not written; the temporary folder can.
  auto r = ok("cat notes.txt; touch new.txt; echo \"touch $?\"; echo t > \"$TMPDIR/t\" && cat \"$HOME/t\"");
  // cat prints "notes" with no newline, and the refused touch exits 1, giving "notestouch 1".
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

// Neither the secret file's absolute path nor the name "outside" is visible. Reference is reached
// through ../, since both shared folders appear at their host paths.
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

// Fixed sits inside writable Work but is shared read-only itself. Writes through Fixed, through
// the symlink via-link, a rename and an rm must all fail, while Work itself stays writable.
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

// A folder name with a quote, backslash, apostrophe and "$x" must arrive unchanged: pwd prints it
// exactly and a file lands inside it.
TEST_F(Sandbox, FolderNamesWithQuotesAndBackslashes) {
  const auto odd = s_.dir("we\"ird\\na'me $x");
  roots_.push_back({"g3", "Odd", odd, true});
  const auto r = ok("pwd; echo x > made.txt", true, false, "Odd");
  EXPECT_EQ(r.stdout_text, odd + "\n");
  EXPECT_EQ(read_text(odd + "/made.txt"), "x\n");
}

TEST_F(Sandbox, TheNetworkIsReachableOnlyWhenAsked) {
  // A non-blocking listener makes accept return at once with -1 when nothing connected. Port 0
  // gets a free port, which getsockname then reads.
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

  // Without network the connection is refused and nothing waits on the listener; with network the
  // same command connects and one connection is queued.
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
  // run_sandboxed is called directly so the limit can be one second; the policy is built from an
  // O_PATH descriptor of each folder.
  auto temp_fd = framework::sys::open(temp, O_PATH | O_DIRECTORY);
  auto work_fd = framework::sys::open(s_.at("Work"), O_PATH | O_DIRECTORY);
  ASSERT_TRUE(temp_fd && work_fd);
  const Mount work{s_.at("Work"), work_fd->get()};
  const auto policy = profile(std::span(&work, 1), {}, {}, {temp, temp_fd->get()}, false);
  const auto started = std::chrono::steady_clock::now();
  // Output written before the kill is kept. A timed-out run has no exit code, and ms is at least
  // the 1000 ms limit.
  auto r = run_sandboxed(policy, "echo partial; sleep 30", s_.at("Work"), temp, std::chrono::seconds(1));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, std::nullopt);
  EXPECT_EQ(r->stdout_text, "partial\n");
  EXPECT_GE(r->ms, 1000u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(Sandbox, OutputIsCutAtItsLimitAndMadeValidText) {
  // Each stream keeps at most 65536 bytes: exactly 65536 is not truncated, and 65537 is cut to
  // 65536 with truncated set.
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

  // The lone byte 0xFF and the unfinished sequence starting 0xC3 are each replaced by the same
  // three-byte sequence, so the result is valid UTF-8.
  r = ok("printf 'a\\377b\\303'");
  EXPECT_EQ(r.stdout_text,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

// A unix socket listening on the host: abstract (name starting with a zero byte) or at a path.
class UnixListener {
 public:
  explicit UnixListener(const std::string& name, bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name leaves sun_path[0] zero and starts at index 1. The length passed counts the
    // name's bytes with no terminating zero, because abstract names are length-counted.
    std::size_t at = abstract ? 1 : 0;
    name.copy(address.sun_path + at, sizeof address.sun_path - at - 1);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + name.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0) << name;
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~UnixListener() { ::close(fd_); }
  // The socket is non-blocking, so this returns false at once when no connection is waiting.
  bool accepted() const {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
};

// Runs a private message bus on an abstract unix socket, as a session bus often is.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& name) : address_("unix:abstract=" + name) {
    // With --fork and --print-pid, the daemon goes to the background and prints its pid; if no
    // number can be read, pid_ stays 0 and running() is false.
    const auto line = "dbus-daemon --session --fork --print-pid --address=" + address_;
    if (FILE* p = ::popen(line.c_str(), "r")) {
      if (std::fscanf(p, "%d", &pid_) != 1) pid_ = 0;
      ::pclose(p);
    }
  }
  ~PrivateBus() {
    // Only a pid that was read is signalled.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  bool running() const { return pid_ > 0; }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  int pid_ = 0;
};

// Two host sockets are tried, an abstract one and one at a path inside the shared Work folder.
// Both must be refused whether network is off or on.
TEST_F(Sandbox, NoUnixSocketOfTheHostIsReachableWithOrWithoutTheNetwork) {
  if (!exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is missing";
  const auto name = "wexo-test-" + std::to_string(::getpid());
  const UnixListener abstract(name, true);
  const UnixListener by_path(s_.at("Work/host.sock"), false);
  auto connect = [](const std::string& target) {
    // The target is passed as an argument; a leading "@" is turned into a zero byte to name the
    // abstract socket.
    return "python3 -c 'import socket, sys\n"
           "s = socket.socket(socket.AF_UNIX)\n"
           "s.connect(sys.argv[1].replace(\"@\", \"\\0\", 1))' '" +
           target + "' 2>/dev/null && echo reached || echo refused";
  };
  for (const bool network : {false, true}) {
    for (const auto& target : {"@" + name, s_.at("Work/host.sock")}) {
      const auto r = ok(connect(target), false, network);
      EXPECT_EQ(r.stdout_text, "refused\n") << target << (network ? " with the network" : "");
    }
    // Nothing ever got through to either listener.
    EXPECT_FALSE(abstract.accepted());
    EXPECT_FALSE(by_path.accepted());
  }
  // socketpair stays: a command's own processes still talk over one (as asyncio's loop does).
  const auto r =
      ok("python3 -c 'import asyncio\n"
         "async def main():\n"
         "    p = await asyncio.create_subprocess_exec(\"echo\", \"child\", stdout=asyncio.subprocess.PIPE)\n"
         "    print((await p.communicate())[0].decode().strip())\n"
         "asyncio.run(main())'",
         false, true);
  EXPECT_EQ(r.stdout_text, "child\n") << r.stderr_text;
}

TEST_F(Sandbox, ASessionBusOnAnAbstractSocketIsOutOfReach) {
  if (!exists("/usr/bin/dbus-daemon") || !exists("/usr/bin/dbus-send")) GTEST_SKIP() << "dbus is missing";
  // The name starts with "/tmp/" but is used as an abstract socket name, so no file is made.
  const PrivateBus bus("/tmp/wexo-test-bus-" + std::to_string(::getpid()));
  ASSERT_TRUE(bus.running());
  const auto call = "dbus-send --bus=" + bus.address() +
                    " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus"
                    " org.freedesktop.DBus.ListNames >/dev/null 2>&1";
  // The bus answers outside the sandbox, and never inside it.
  EXPECT_EQ(std::system(call.c_str()), 0);
  for (const bool network : {false, true})
    EXPECT_EQ(ok(call + " && echo reached || echo refused", false, network).stdout_text, "refused\n")
        << (network ? "with the network" : "");
}

TEST_F(Sandbox, NoKernelSettingCanBeWrittenAndNoUserNamespaceMade) {
  // Opened for appending only: nothing is written even where it could be.
  for (const bool network : {false, true}) {
    // Each /proc/sys file is opened for appending only, so nothing is written even if the open
    // succeeds. unshare -U tests user namespaces and is tried only where it is installed.
    const auto r =
        ok("for f in /proc/sys/kernel/core_pattern /proc/sys/net/ipv4/ip_forward; do"
           "  (exec 3>>\"$f\") 2>/dev/null && echo \"writable $f\"; done;"
           " if [ -x /usr/bin/unshare ]; then unshare -U true 2>/dev/null && echo 'user namespace made'; fi;"
           " echo checked",
           true, network);
    EXPECT_EQ(r.stdout_text, "checked\n");
  }
}

TEST_F(Sandbox, NoSetIdFileIsLeftBehind) {
  // A set-id program already in the shared folder (put there from outside), for cp -p to copy.
  s_.file("Work/tool", "#!/bin/sh\n");
  // 06755 sets both the set-user-id and set-group-id bits on a file put there from outside the
  // sandbox.
  ASSERT_EQ(::chmod(s_.at("Work/tool").c_str(), 06755), 0);
  struct Case {
    std::string name, command;
  } cases[] = {
      {"chmod 4755", "echo x > a; chmod 4755 a"},
      {"chmod g+s", "echo x > b; chmod g+s b"},
      {"chmod g+s on a folder", "mkdir c; chmod g+s c"},
      {"cp -p", "cp -p tool d"},
      {"install -m", "install -m 6755 notes.txt e"},
      {"created with 6755",
       "python3 -c 'import os; os.close(os.open(\"f\", os.O_WRONLY | os.O_CREAT, 0o6755))'"},
      {"unnamed file with 4755",
       "python3 -c 'import os; os.close(os.open(\".\", os.O_WRONLY | os.O_TMPFILE, 0o4755))'"},
  };
  for (const auto& c : cases) {
    // The python cases are skipped where python3 is missing; the others still run.
    if (c.command.starts_with("python3") && !exists("/usr/bin/python3")) continue;
    const auto r = ok(c.command, true);
    // Each attempt must not end with exit code 0; a run killed by a signal has no exit code and
    // also passes.
    EXPECT_NE(r.exit_code, std::optional<int>(0)) << c.name << ": " << r.stderr_text;
  }
  std::error_code ec;
  // Afterwards no entry except the outside-made tool may carry either bit. The error_code form
  // keeps the walk from throwing.
  for (const auto& e : std::filesystem::recursive_directory_iterator(s_.at("Work"), ec)) {
    if (e.path().filename() == "tool") continue;
    const auto st = wexo_test::lstat_of(e.path().string());
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << e.path();
  }
  // Ordinary modes still change.
  const auto r = ok("echo x > g; chmod 750 g; stat -c %a g", true);
  EXPECT_EQ(r.stdout_text, "750\n");
}

// Runs `command` straight through run_sandboxed in the folder Work, with `limit`.
ReplyResult<RunOutput> run_with_limit(const Scratch& s, const std::string& command,
                                      std::chrono::milliseconds limit) {
  Scratch tmp;
  const auto temp = tmp.dir("t");
  auto temp_fd = framework::sys::open(temp, O_PATH | O_DIRECTORY);
  auto work_fd = framework::sys::open(s.at("Work"), O_PATH | O_DIRECTORY);
  // A folder that cannot be opened becomes an ErrorReply instead of a run.
  if (!temp_fd || !work_fd) return framework::fail(ErrorReply{"test", "open"});
  const Mount work{s.at("Work"), work_fd->get()};
  const auto policy = profile({}, std::span(&work, 1), {}, {temp, temp_fd->get()}, false);
  return run_sandboxed(policy, command, s.at("Work"), temp, limit);
}

TEST_F(Sandbox, TheCommandCannotForgeHowItEnded) {
  // The reporter's status pipe is its descriptor 3; the command looks for it through its parent.
  const std::string forge = "printf 'W\\000\\000\\000\\000' 2>/dev/null >/proc/$PPID/fd/3 || echo refused; ";
  auto r = run_with_limit(s_, forge + "exit 5", std::chrono::seconds(20));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->stdout_text, "refused\n");
  EXPECT_EQ(r->exit_code, 5);

  // Past its time limit, a run never has an exit code.
  r = run_with_limit(s_, forge + "sleep 30", std::chrono::seconds(1));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, std::nullopt);
}

// Sets small bounds (and whether control groups may be used) for one test, and puts the defaults back.
class SmallBounds {
 public:
  // The bounds are set for the whole process. The destructor puts back the defaults and turns
  // control groups on again even when an ASSERT ends the test early.
  SmallBounds(RunBounds bounds, bool groups) {
    use_run_bounds(bounds);
    use_control_groups(groups);
  }
  ~SmallBounds() {
    use_run_bounds({});
    use_control_groups(true);
  }
};

TEST_F(Sandbox, ProcessesAndMemoryAreBounded) {
  for (const bool groups : {true, false}) {
    SCOPED_TRACE(groups ? "control groups where they can be had" : "limits inside the sandbox");
    // The bounds are 64 processes and 256 MiB of memory (256 << 20 = 268435456 bytes).
    const SmallBounds small({64, std::uint64_t{256} << 20}, groups);
    // Processes: 200 asked for, at most the bound had (the kernel exempts root's own processes from the
    // limit inside the sandbox, so root without a group is not bounded that way).
    const bool bounded = groups ? RunGroup::make(run_bounds()).has_value() : !wexo_test::running_as_root();
    if (bounded && exists("/usr/bin/python3")) {
      const auto r =
          ok("python3 -c 'import os, time\n"
             "n = 0\n"
             "for i in range(200):\n"
             "    try:\n"
             "        if os.fork() == 0:\n"
             "            time.sleep(10)\n"
             "            os._exit(0)\n"
             "        n += 1\n"
             "    except OSError:\n"
             "        break\n"
             "print(n)'");
      ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
      // Between 10 and 64 forks succeed out of 200 asked for, so the bound cut them off.
      EXPECT_LT(std::stoi(r.stdout_text), 64) << r.stdout_text;
      EXPECT_GT(std::stoi(r.stdout_text), 10) << r.stdout_text;
    }
    // Memory: 16 MiB fits, 512 MiB is refused or killed.
    auto r = ok("dd if=/dev/zero of=/dev/null bs=16M count=1 2>/dev/null && echo fit");
    EXPECT_EQ(r.stdout_text, "fit\n") << r.stderr_text;
    r = ok("dd if=/dev/zero of=/dev/null bs=512M count=1 2>/dev/null && echo fit; echo ended");
    EXPECT_EQ(r.stdout_text, "ended\n") << r.stderr_text;

    // A fork bomb ends with the call, and the next call answers.
    if (bounded) {
      const auto started = std::chrono::steady_clock::now();
      // The fork bomb runs with a two-second limit. A normal call must answer right after, and
      // both must end within 20 seconds.
      const auto bomb = run_with_limit(s_, "b() { b | b & }; b; sleep 30", std::chrono::seconds(2));
      ASSERT_TRUE(bomb) << bomb.error().message;
      EXPECT_EQ(ok("echo next").stdout_text, "next\n");
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }
  }
}

// Common tools must still work with write on: git, a parallel make, a venv with pip, node with a
// child process, 50 background jobs, and a 512 MiB buffer under the default bounds.
TEST_F(Sandbox, OrdinaryWorkStillRuns) {
  struct Case {
    std::string name, tool, command, out;
  } cases[] = {
      {"git", "/usr/bin/git",
       "git init -q r && cd r && git -c user.name=t -c user.email=t@e commit -q --allow-empty -m m &&"
       " git log --oneline | wc -l",
       "1\n"},
      {"make -j8", "/usr/bin/make",
       "printf 'all: $(patsubst %%,t%%,$(shell seq 16))\\nt%%:\\n\\tsleep 0.2; touch $@\\n' > Makefile &&"
       " make -s -j8 && ls t* | wc -l",
       "16\n"},
      {"venv and pip", "/usr/bin/python3",
       "mkdir -p pkg/hello && : > pkg/hello/__init__.py &&"
       " printf 'from setuptools import setup\\nsetup(name=\"hello\", packages=[\"hello\"])\\n' > "
       "pkg/setup.py &&"
       " python3 -m venv \"$TMPDIR/v\" && \"$TMPDIR/v/bin/pip\" install -q --no-index --no-build-isolation "
       "./pkg"
       " >/dev/null && \"$TMPDIR/v/bin/python\" -c 'import hello; print(\"imported\")'",
       "imported\n"},
      {"node with a child", "/usr/bin/node",
       "node -e 'const c = require(\"child_process\").spawn(\"echo\", [\"child\"], {stdio: \"pipe\"});"
       " c.stdout.on(\"data\", d => process.stdout.write(d))'",
       "child\n"},
      {"50 background jobs", "/bin/sh", "for i in $(seq 50); do sleep 1 & done; wait; echo waited",
       "waited\n"},
      {"512 MiB touched", "/bin/dd", "dd if=/dev/zero of=/dev/null bs=512M count=1 2>/dev/null && echo fit",
       "fit\n"},
  };
  for (const auto& c : cases) {
    // A missing tool skips only its own case.
    if (!exists(c.tool)) continue;  // scripts/install-deps installs every one
    const auto r = ok(c.command, true);
    EXPECT_EQ(r.stdout_text, c.out) << c.name << ": " << r.stderr_text;
    EXPECT_EQ(r.exit_code, 0) << c.name;
  }
}

TEST(SandboxStart, ASandboxOutsideItsControlGroupRunsNothing) {
  if (!RunGroup::make(run_bounds())) GTEST_SKIP() << "no control group can be made here";
  Scratch s;
  const Root root{"g1", "Work", s.dir("Work"), true};
  // A stand-in for bubblewrap that names a first process that cannot be put in the group, then runs the
  // command as soon as its gate opens or closes.
  const auto program = s.file("fake-bwrap",
                              "#!/bin/sh\n"
                              "echo '{ \"child-pid\": 2147483000 }' >&" +
                                  std::to_string(BWRAP_STATUS_FD) +
                                  "\n"
                                  "read -r go <&" +
                                  std::to_string(GATE_FD) +
                                  "\n"
                                  "touch '" +
                                  s.at("Work/ran.txt") + "'\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // The program is set for the whole process and reset to "" before the ASSERT, so a failure
  // cannot leave it set for later tests.
  use_sandbox_program(program);
  CommandRequest request{"true", "Work", true, false, false};
  auto r = run_command(std::span(&root, 1), request, s.at("snapshots"), std::nullopt);
  use_sandbox_program("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the sandbox for the command didn't start");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(exists(s.at("Work/ran.txt")));
}

TEST(SandboxStart, ASandboxThatCannotStartRunsNothing) {
  Scratch s;
  const Root root{"g1", "Work", s.dir("Work"), true};
  const auto snapshots = s.at("snapshots");
  // A missing program, one that exits 1 and one that exits 0 without starting anything must all
  // give the same os_error.
  for (const std::string program : {"/nonexistent/bwrap", "/bin/false", "/bin/true"}) {
    use_sandbox_program(program);
    // snapshot is true so that an undo copy is made first; the run fails to start, and the last
    // check shows that copy is removed.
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
