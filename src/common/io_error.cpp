/*
 * Builds I/O errors from a kind, an errno value or a std::error_code, and settles their text at
 * construction. Codes of the system and generic categories are reduced to an errno and go through
 * from_errno, which picks the kind and adds the operating system's text and number. Only that path
 * sets os_code_; errors built from a kind, or from a code of another category, leave it empty.
 */
#include "common/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vesk::common {

std::string_view kind_description(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::HostUnreachable: return "host unreachable";
    case IoErrorKind::NetworkUnreachable: return "network unreachable";
    case IoErrorKind::ConnectionAborted: return "connection aborted";
    case IoErrorKind::NotConnected: return "not connected";
    case IoErrorKind::AddrInUse: return "address in use";
    case IoErrorKind::AddrNotAvailable: return "address not available";
    case IoErrorKind::NetworkDown: return "network down";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::OutOfMemory: return "out of memory";
    case IoErrorKind::Other: return "other error";
  }
  // Reached only when kind holds a value outside the enumerators, for example after a cast. The
  // switch has no default, so a compiler can warn when a new enumerator has no text.
  return "other error";
}

// InvalidData, WriteZero and UnexpectedEof never come from here, as no errno is mapped to them;
// they have to be raised by kind.
IoErrorKind kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case ENETDOWN: return IoErrorKind::NetworkDown;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // EWOULDBLOCK equals EAGAIN on Linux, where a second label for it would not compile.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
  }
}

IoError::IoError(IoErrorKind kind) : kind_(kind), text_(kind_description(kind)) {}

IoError::IoError(IoErrorKind kind, std::string message)
    : kind_(kind), text_(std::move(message)) {}

IoError IoError::from_errno(int err) {
  // On Linux with glibc, ECONNREFUSED gives "Connection refused (os error 111)".
  IoError e(kind_from_errno(err), fmt::format("{} (os error {})", std::strerror(err), err));
  e.os_code_ = err;
  return e;
}

IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return from_errno(ec.value());
  // The value is a number private to its category, so reading it as an errno would pick an
  // unrelated kind.
  return IoError(IoErrorKind::Other, ec.message());
}

}  // namespace vesk::common
