// The app's side of an elevated install (run_elevated) with a shell standing in for the elevation command:
// what the command is given, and how its end is read.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/updater/helper.h"
#include "temp_dir.h"

namespace framework::updater {
namespace {

// The shell script runs as `sh -c SCRIPT sh HELPER`: the helper's path is its $1.
std::vector<std::string> shell(const std::string& script) {
  return {"/bin/sh", "-c", script, "sh"};
}

TEST(RunElevated, TheCommandGetsTheHelperTheRequestAndTheEnvironmentOnly) {
  wexo_test::TempDir scratch("wexo-elevate");
  const std::string record = scratch.path().string();
  setenv("WEXO_ELEVATE_PROBE", "seen", 1);
  // A descriptor without close-on-exec, and a blocked signal on the calling thread: neither reaches it.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);

  std::string script = R"(cd "$RECORD" || exit 9
printf '%s\n' "$0" "$@" > args
cat > stdin
printf '%s' "$WEXO_ELEVATE_PROBE" > env
out=$(readlink /proc/$$/fd/1) && echo "$out" > stdout
if [ -e /proc/$$/fd/LEAKED ]; then echo open; else echo closed; fi > leaked
cut -d' ' -f6 /proc/$$/stat > session)";
  script.replace(script.find("$RECORD"), 7, record);
  script.replace(script.find("LEAKED"), 6, std::to_string(leaked));
  const std::vector<std::uint8_t> bytes = {'u', 'p', 0, 0xff, '\n'};
  auto done = run_elevated(shell(script), "/bin/true", {"1.2.3", "sig"}, bytes);
  // A shell clears its signal mask as it starts: Python does not.
  const std::string mask_probe =
      "import sys\n"
      "status = open('/proc/self/status').read().splitlines()\n"
      "blocked = [line.split()[1] for line in status if line.startswith('SigBlk:')][0]\n"
      "open(sys.argv[1], 'w').write(blocked)\n";
  const std::string blocked = record + "/blocked";
  auto probed = run_elevated({"python3", "-c", mask_probe, blocked}, "/bin/true", {"1.2.3", "sig"}, {});

  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(leaked);
  unsetenv("WEXO_ELEVATE_PROBE");
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_TRUE(probed) << probed.error().message;
  EXPECT_EQ(wexo_test::read_text(scratch.path() / "args"), "sh\n/bin/true\n");
  EXPECT_EQ(wexo_test::read_text(scratch.path() / "stdin"),
            request_head({"1.2.3", "sig"}, bytes.size()) + std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(wexo_test::read_text(scratch.path() / "env"), "seen");
  EXPECT_EQ(wexo_test::read_text(scratch.path() / "stdout"), "/dev/null\n");
  EXPECT_EQ(wexo_test::read_text(scratch.path() / "leaked"), "closed\n");
  EXPECT_EQ(wexo_test::read_text(blocked), "0000000000000000");
  // It stays in the app's session: the person's terminal, if any, is still its own.
  EXPECT_EQ(std::stol(wexo_test::read_text(scratch.path() / "session")), static_cast<long>(::getsid(0)));
}

TEST(RunElevated, HowTheCommandEndedIsTheOutcome) {
  struct Case {
    std::string script;
    std::string failure;  // empty: success
  };
  const Case cases[] = {
      {"cat >/dev/null; exit 0", ""},
      {"exit 0", ""},  // ends without reading: the request is not all written, and that is no failure
      {"cat >/dev/null; exit 126",
       "administrator rights are needed to update the app, and they were not given"},
      {"exit 127", "administrator rights are needed to update the app, and they were not given"},
      {"cat >/dev/null; echo first >&2; printf 'last line \\n\\n' >&2; exit 1", "last line"},
      {"cat >/dev/null; exit 3", "the update helper failed with status 3"},
      {"kill -TERM $$", "the update helper ended with signal 15"},
  };
  const std::vector<std::uint8_t> bytes(3 << 20, 'x');  // more than a socket buffer holds
  for (const auto& c : cases) {
    auto done = run_elevated(shell(c.script), "/bin/true", {"1.2.3", "sig"}, bytes);
    if (c.failure.empty()) {
      EXPECT_TRUE(done) << c.script << ": " << done.error().message;
    } else {
      ASSERT_FALSE(done) << c.script;
      EXPECT_EQ(done.error().message, c.failure) << c.script;
    }
  }
}

TEST(RunElevated, ACommandThatCannotRunIsNamed) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"/nonexistent/pkexec"},
       "administrator rights are needed to update the app, and /nonexistent/pkexec cannot be run: No such "
       "file or directory"},
      {{"wexo-no-such-elevation-command"},
       "administrator rights are needed to update the app, and wexo-no-such-elevation-command cannot be run: "
       "No such file or directory"},
      {{}, "administrator rights are needed to update the app"},
  };
  for (const auto& [command, failure] : cases) {
    auto done = run_elevated(command, "/bin/true", {"1.2.3", "sig"}, {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, failure);
  }
  // A bare name is looked up in PATH.
  auto found = run_elevated({"sh", "-c", "cat >/dev/null"}, "/bin/true", {"1.2.3", "sig"}, {});
  EXPECT_TRUE(found) << found.error().message;
}

}  // namespace
}  // namespace framework::updater
