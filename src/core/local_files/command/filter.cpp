#include "core/local_files/command/filter.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace wexo_desktop::core::local_files::command {
namespace {

using framework::fail;
using framework::sys::Fd;

// fchmodat2 is newer than some libseccomp releases know; its number is the same on every architecture.
constexpr int FCHMODAT2 = 452;
// More than the kernel's socket families (AF_MAX, 46 in Linux 6.x), so that newer ones are refused too.
constexpr std::uint64_t SOCKET_FAMILIES = 64;
// O_TMPFILE without the O_DIRECTORY it includes: the bit that makes an unnamed file.
constexpr std::uint64_t TMPFILE_BIT = O_TMPFILE & ~O_DIRECTORY;

struct Built {
  std::string program;
  int error = 0;
};

// Mode and flag arguments are C ints: only their low 32 bits count, whatever the register's upper half holds.
scmp_arg_cmp bit_set(unsigned arg, std::uint64_t bit) {
  return SCMP_CMP(arg, SCMP_CMP_MASKED_EQ, bit, bit);
}

int build(scmp_filter_ctx ctx) {
  int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  auto add = [&](std::uint32_t action, int call, std::initializer_list<scmp_arg_cmp> args) {
    if (rc == 0)
      rc = seccomp_rule_add_array(ctx, action, call, static_cast<unsigned>(args.size()), std::data(args));
  };
  const auto refuse = SCMP_ACT_ERRNO(EPERM);
  const auto missing = SCMP_ACT_ERRNO(ENOSYS);

  // Sockets: IP, and netlink (which name resolution and interface listings use); no unix socket, and no
  // other family. The kernel itself refuses families from SOCKET_FAMILIES on.
  for (std::uint64_t family = 0; family < SOCKET_FAMILIES; ++family) {
    if (family == AF_INET || family == AF_INET6 || family == AF_NETLINK) continue;
    add(SCMP_ACT_ERRNO(family == AF_UNIX ? EACCES : EAFNOSUPPORT), SCMP_SYS(socket),
        {SCMP_CMP(0, SCMP_CMP_MASKED_EQ, 0xffffffffu, family)});
  }

  for (const std::uint64_t setid : {std::uint64_t{S_ISUID}, std::uint64_t{S_ISGID}}) {
    add(refuse, SCMP_SYS(chmod), {bit_set(1, setid)});
    add(refuse, SCMP_SYS(fchmod), {bit_set(1, setid)});
    add(refuse, SCMP_SYS(fchmodat), {bit_set(2, setid)});
    add(refuse, FCHMODAT2, {bit_set(2, setid)});
    add(refuse, SCMP_SYS(creat), {bit_set(1, setid)});
    add(refuse, SCMP_SYS(mknod), {bit_set(1, setid)});
    add(refuse, SCMP_SYS(mknodat), {bit_set(2, setid)});
    for (const std::uint64_t creating : {std::uint64_t{O_CREAT}, TMPFILE_BIT}) {
      add(refuse, SCMP_SYS(open), {bit_set(1, creating), bit_set(2, setid)});
      add(refuse, SCMP_SYS(openat), {bit_set(2, creating), bit_set(3, setid)});
    }
  }
  add(missing, SCMP_SYS(openat2), {});
  add(missing, SCMP_SYS(io_uring_setup), {});
  add(missing, SCMP_SYS(io_uring_enter), {});
  add(missing, SCMP_SYS(io_uring_register), {});
  return rc;
}

const Built& built() {
  static const Built filter = [] {
    Built out;
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) {
      out.error = ENOMEM;
      return out;
    }
    int rc = build(ctx);
    // libseccomp writes the program to a descriptor only: an in-memory file, read back once.
    const int fd = rc == 0 ? ::memfd_create("wexo-filter", MFD_CLOEXEC) : -1;
    if (rc == 0 && fd < 0) rc = -errno;
    if (rc == 0) rc = seccomp_export_bpf(ctx, fd);
    seccomp_release(ctx);
    if (rc == 0) {
      const off_t size = ::lseek(fd, 0, SEEK_END);
      out.program.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
      if (size <= 0 || ::pread(fd, out.program.data(), out.program.size(), 0) != size) rc = -EIO;
    }
    if (fd >= 0) ::close(fd);
    if (rc != 0) {
      out.program.clear();
      out.error = -rc;
    }
    return out;
  }();
  return filter;
}

}  // namespace

framework::Result<std::string_view> filter_program() {
  const auto& filter = built();
  if (filter.error != 0) return fail(framework::Error::from_errno("", filter.error));
  return std::string_view(filter.program);
}

framework::Result<Fd> filter_file() {
  const auto program = TRY(filter_program());
  const int fd = ::memfd_create("wexo-filter", MFD_CLOEXEC);
  if (fd < 0) return fail(framework::Error::from_errno("", errno));
  Fd file(fd);
  TRY(framework::sys::write_all(file.get(), program));
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return fail(framework::Error::from_errno("", errno));
  return file;
}

}  // namespace wexo_desktop::core::local_files::command
