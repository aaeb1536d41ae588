// The system-call filter of the command sandbox, loaded in a child process and tried call by call with raw
// system calls, so that arguments reach the kernel exactly as written.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/io_uring.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/local_files/command/filter.h"
#include "scratch.h"

namespace wexo_desktop::core::local_files::command {
namespace {

using wexo_test::Scratch;

// How a call ended in a filtered child: its errno (0 when it succeeded), or the signal that ended the child.
struct Outcome {
  // Holds the child's exit status, which is the call's errno masked to 7 bits. So 0 means success,
  // or a negative result that set no errno.
  int error = 0;
  int signal = 0;
  // The defaulted comparison checks both fields, so EXPECT_EQ matches whole outcomes; the
  // operator<< below lets gtest print a mismatch.
  bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{errno " << o.error << ", signal " << o.signal << "}";
}
constexpr Outcome succeeds{0, 0};
constexpr Outcome fails(int error) {
  return {error, 0};
}
// A call the filter kills for ends the child by SIGSYS, with no errno to report.
constexpr Outcome killed{0, SIGSYS};

// Runs `call` (a raw system call answering -1 and errno on failure) in a child with the filter loaded.
Outcome filtered(const std::function<long()>& call) {
  auto program = filter_program();
  EXPECT_TRUE(program);
  if (!program) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    sock_fprog fprog{};
    // The program arrives as raw bytes, and seccomp wants an instruction count: at 8 bytes per
    // sock_filter, an 80-byte program gives len 10.
    fprog.len = static_cast<unsigned short>(program->size() / sizeof(sock_filter));
    fprog.filter = reinterpret_cast<sock_filter*>(const_cast<char*>(program->data()));
    // No-new-privs is required before an unprivileged process may install a filter. Either failure
    // exits 255, which a masked errno (at most 127) never produces.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0)
      ::_exit(255);
    // Cleared so that a negative result that does not set errno exits 0 rather than reporting a
    // stale value.
    errno = 0;
    const long rc = call();
    ::_exit(rc < 0 ? (errno & 0x7f) : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A killed child has no exit status, so only the signal is reported.
  if (WIFSIGNALED(status)) return {0, WTERMSIG(status)};
  // The outcome is still returned, so the case's own comparison also fails and names the case.
  EXPECT_NE(WEXITSTATUS(status), 255) << "the filter did not load";
  return {WEXITSTATUS(status), 0};
}

// A mode or flag argument with its register's upper half set: the kernel reads only the low 32 bits.
constexpr std::uint64_t HIGH = 0xffffffff00000000u;

// The cases show the rule: unix sockets are refused with EACCES, inet, inet6 and netlink pass,
// other families get EAFNOSUPPORT, and a unix socketpair passes.
TEST(Filter, LeavesIpNetlinkAndUnixSocketPairsOnly) {
  struct Case {
    const char* name;
    std::function<long()> call;
    Outcome expected;
  } cases[] = {
      {"unix stream", [] { return ::syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0); }, fails(EACCES)},
      {"unix datagram, cloexec", [] { return ::syscall(SYS_socket, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); },
       fails(EACCES)},
      {"unix, upper half set", [] { return ::syscall(SYS_socket, HIGH | AF_UNIX, SOCK_STREAM, 0); },
       fails(EACCES)},
      {"inet", [] { return ::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0); }, succeeds},
      {"netlink", [] { return ::syscall(SYS_socket, AF_NETLINK, SOCK_RAW, 0); }, succeeds},
      {"vsock", [] { return ::syscall(SYS_socket, AF_VSOCK, SOCK_STREAM, 0); }, fails(EAFNOSUPPORT)},
      {"packet", [] { return ::syscall(SYS_socket, AF_PACKET, SOCK_DGRAM, 0); }, fails(EAFNOSUPPORT)},
      {"packet, upper half set", [] { return ::syscall(SYS_socket, HIGH | AF_PACKET, SOCK_DGRAM, 0); },
       fails(EAFNOSUPPORT)},
      {"inet6 datagram", [] { return ::syscall(SYS_socket, AF_INET6, SOCK_DGRAM, 0); }, succeeds},
      {"unix socketpair",
       [] {
         int pair[2];
         return ::syscall(SYS_socketpair, AF_UNIX, SOCK_STREAM, 0, pair);
       },
       succeeds},
  };
  // Each case runs in a fresh child, so one case's filter, kill or open descriptors never reach
  // the next.
  for (const auto& c : cases) EXPECT_EQ(filtered(c.call), c.expected) << c.name;
}

TEST(Filter, RefusesSetIdModes) {
  Scratch s;
  const auto file = s.file("file");
  const auto fresh = s.at("fresh");
  // The [=] lambdas copy these pointers. The strings they point into live until the test ends,
  // past every forked call.
  const char* f = file.c_str();
  const char* n = fresh.c_str();
  const char* dir = s.root().c_str();
  constexpr long FCHMODAT2 = 452;
  struct Case {
    const char* name;
    std::function<long()> call;
    Outcome expected;
  } cases[] = {
      {"chmod 4755", [=] { return ::syscall(SYS_chmod, f, 04755); }, fails(EPERM)},
      {"chmod 2755", [=] { return ::syscall(SYS_chmod, f, 02755); }, fails(EPERM)},
      {"chmod 4755, upper half set", [=] { return ::syscall(SYS_chmod, f, HIGH | 04755); }, fails(EPERM)},
      {"chmod 755", [=] { return ::syscall(SYS_chmod, f, 0755); }, succeeds},
      {"chmod 1777 (sticky)", [=] { return ::syscall(SYS_chmod, f, 01777); }, succeeds},
      {"fchmod 4755", [=] { return ::syscall(SYS_fchmod, ::open(f, O_RDONLY), 04755); }, fails(EPERM)},
      {"fchmodat 2755", [=] { return ::syscall(SYS_fchmodat, AT_FDCWD, f, 02755, 0); }, fails(EPERM)},
      {"fchmodat2 4755", [=] { return ::syscall(FCHMODAT2, AT_FDCWD, f, 04755, 0); }, fails(EPERM)},
      {"fchmodat2 644", [=] { return ::syscall(FCHMODAT2, AT_FDCWD, f, 0644, 0); }, succeeds},
      {"open, creating 4755", [=] { return ::syscall(SYS_open, n, O_WRONLY | O_CREAT, 04755); },
       fails(EPERM)},
      {"open, creating 644", [=] { return ::syscall(SYS_open, n, O_WRONLY | O_CREAT, 0644); }, succeeds},
      // Without O_CREAT the mode is not looked at by the kernel either.
      {"open, existing, mode 4755", [=] { return ::syscall(SYS_open, f, O_WRONLY, 04755); }, succeeds},
      {"openat, creating 2700",
       [=] { return ::syscall(SYS_openat, AT_FDCWD, n, O_WRONLY | O_CREAT | O_EXCL, 02700); }, fails(EPERM)},
      {"openat, creating 6755, upper halves set",
       [=] { return ::syscall(SYS_openat, AT_FDCWD, n, HIGH | O_WRONLY | O_CREAT, HIGH | 06755); },
       fails(EPERM)},
      {"openat, unnamed 4755",
       [=] { return ::syscall(SYS_openat, AT_FDCWD, dir, O_WRONLY | O_TMPFILE, 04755); }, fails(EPERM)},
      {"openat, unnamed 600",
       [=] { return ::syscall(SYS_openat, AT_FDCWD, dir, O_WRONLY | O_TMPFILE, 0600); }, succeeds},
      {"creat 4755", [=] { return ::syscall(SYS_creat, n, 04755); }, fails(EPERM)},
      {"mknod file 4755", [=] { return ::syscall(SYS_mknod, n, S_IFREG | 04755, 0); }, fails(EPERM)},
      {"mknodat file 2755", [=] { return ::syscall(SYS_mknodat, AT_FDCWD, n, S_IFREG | 02755, 0); },
       fails(EPERM)},
      {"mknod fifo", [=] { return ::syscall(SYS_mknod, n, S_IFIFO | 0644, 0); }, succeeds},
  };
  // Each case starts from the same state: no file at the fresh path, and the existing file back at
  // 0644 after any earlier chmod.
  for (const auto& c : cases) {
    ::unlink(n);
    ::chmod(f, 0644);
    // Beyond the outcome, the stat checks prove no setuid or setgid bit landed even when a call
    // succeeded. For example, chmod 01777 passes, but 01777 & (S_ISUID | S_ISGID) is 0.
    EXPECT_EQ(filtered(c.call), c.expected) << c.name;
    struct stat st {};
    // The fresh path exists only if the case created a named file; O_TMPFILE files have no name
    // there.
    if (::lstat(n, &st) == 0) {
      EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << c.name;
    }
    ASSERT_EQ(::lstat(f, &st), 0);
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << c.name;
  }
}

// openat2 carries its mode in a struct in memory, which a seccomp BPF filter cannot read, and
// io_uring performs operations without a system call each. Both are expected to look absent
// (ENOSYS).
TEST(Filter, CallsThatGoPastItAreMissingAndOtherArchitecturesEnd) {
  Scratch s;
  const auto fresh = s.at("fresh");
  const char* n = fresh.c_str();
  struct Case {
    const char* name;
    std::function<long()> call;
    Outcome expected;
  } cases[] = {
      {"openat2",
       [=] {
         open_how how{};
         how.flags = O_WRONLY | O_CREAT;
         // Had the call got through, O_CREAT with this mode would make a setuid file.
         how.mode = 04755;
         return ::syscall(SYS_openat2, AT_FDCWD, n, &how, sizeof how);
       },
       fails(ENOSYS)},
      {"io_uring_setup",
       [] {
         io_uring_params params{};
         return ::syscall(SYS_io_uring_setup, 4, &params);
       },
       fails(ENOSYS)},
      {"io_uring_enter", [] { return ::syscall(SYS_io_uring_enter, 0, 0, 0, 0, nullptr, 0); }, fails(ENOSYS)},
      {"io_uring_register", [] { return ::syscall(SYS_io_uring_register, 0, 0, nullptr, 0); }, fails(ENOSYS)},
      // x32 numbering of chmod, and i386's entry point (int 0x80, getpid).
      {"x32 chmod", [=] { return ::syscall(0x40000000 | 90, n, 04755); }, killed},
      {"i386 getpid",
       [] {
         long rc = 20;
         // "+a" puts the call number in eax and reads the result back. The filter's architecture
         // check is expected to kill the child before the call runs.
         asm volatile("int $0x80" : "+a"(rc) : : "memory");
         return rc;
       },
       killed},
  };
  for (const auto& c : cases) EXPECT_EQ(filtered(c.call), c.expected) << c.name;
}

}  // namespace
}  // namespace wexo_desktop::core::local_files::command
