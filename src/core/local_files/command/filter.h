// The system-call filter of a command's sandbox, handed to bubblewrap (--seccomp). It refuses what the
// namespaces and mounts cannot:
// - unix sockets (socket with AF_UNIX, EACCES): with the network shared, the host's abstract sockets (a
//   display, a session bus, agents) would be reachable, and a shared folder may hold a socket by path.
//   socketpair stays, so a command's own processes still talk over one. Of the other families only IP and
//   netlink are left (EAFNOSUPPORT for the rest, such as vsock, which no network namespace holds).
// - set-user-id and set-group-id bits: chmod, fchmod, fchmodat and fchmodat2 with either in the mode, and
//   open, openat, creat, mknod and mknodat creating a file with either (EPERM).
// - openat2 (its mode sits in a structure the filter cannot read) and io_uring (its operations open files
//   and sockets past the filter): ENOSYS, so callers fall back to the plain calls.
// - system calls of another architecture (i386, x32) end the process.
//
// The program is built with libseccomp once per process and kept; each run reads its own copy.
#pragma once

#include <string_view>

#include "framework/result.h"
#include "framework/sys.h"

namespace wexo_desktop::core::local_files::command {

// The compiled filter for this machine's architecture (classic BPF, as seccomp loads it), built on first use.
// Fails when libseccomp cannot build it.
framework::Result<std::string_view> filter_program();

// A fresh in-memory file holding the filter, at its start, for bubblewrap to read.
framework::Result<framework::sys::Fd> filter_file();

}  // namespace wexo_desktop::core::local_files::command
