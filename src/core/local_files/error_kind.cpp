/*
 * Turns an errno value into a short fixed English phrase for messages, through one switch with a
 * fallback for every value it does not name.
 */
#include "core/local_files/error_kind.h"

#include <cerrno>

namespace wexo_desktop::core::local_files {

// Each returned view points at a string literal, so it stays valid for the life of the program and
// the caller may keep it.
std::string_view kind_description(int error) {
  switch (error) {
    case ENOENT:
      return "entity not found";
    // EPERM and EACCES share one text, so a message built from it does not tell them apart.
    case EPERM:
    case EACCES:
      return "permission denied";
    case EEXIST:
      return "entity already exists";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ENOTEMPTY:
      return "directory not empty";
    case EROFS:
      return "read-only filesystem or storage medium";
    case ENOSPC:
      return "no storage space";
    case EDQUOT:
      return "quota exceeded";
    case EFBIG:
      return "file too large";
    case EBUSY:
      return "resource busy";
    case ETXTBSY:
      return "executable file busy";
    case ELOOP:
      return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ENAMETOOLONG:
      // ENAMETOOLONG is reported as an invalid filename rather than as a length problem.
      return "invalid filename";
    case EXDEV:
      return "cross-device link or rename";
    case EMLINK:
      return "too many links";
    case EINVAL:
      return "invalid input parameter";
    case EINTR:
      return "operation interrupted";
    case ESTALE:
      return "stale network file handle";
    case E2BIG:
      return "argument list too long";
    case ENOMEM:
      return "out of memory";
    case EAGAIN:
      return "operation would block";
    case EINPROGRESS:
      return "in progress";
    case ETIMEDOUT:
      return "timed out";
    case EDEADLK:
      return "deadlock";
    case ESPIPE:
      return "seek on unseekable file";
    case EPIPE:
      return "broken pipe";
    // ENOSYS and EOPNOTSUPP also share one text.
    case ENOSYS:
    case EOPNOTSUPP:
      return "unsupported";
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset";
    case EHOSTUNREACH:
      return "host unreachable";
    case ENETUNREACH:
      return "network unreachable";
    case ECONNABORTED:
      return "connection aborted";
    case ENOTCONN:
      return "not connected";
    case EADDRINUSE:
      return "address in use";
    case EADDRNOTAVAIL:
      return "address not available";
    case ENETDOWN:
      return "network down";
    // Any value not listed above, including zero and negative numbers, falls here.
    default:
      return "uncategorized error";
  }
}

}  // namespace wexo_desktop::core::local_files
