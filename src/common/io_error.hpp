// IoError: the error of stream and socket I/O, thrown by every ProxyStream
// operation and returned by file helpers. It carries a kind (the classes the
// rest of the system matches on), an optional OS error number and a message.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk::common {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// kind_description returns the fixed lower-case text of a kind, as shown for
// an error that carries no message of its own ("unexpected end of file").
std::string_view kind_description(IoErrorKind kind);

// kind_from_errno maps a POSIX errno value to its kind; unknown values are Other.
IoErrorKind kind_from_errno(int err);

class IoError : public std::exception {
 public:
  // An error of `kind` whose text is the kind's description.
  explicit IoError(IoErrorKind kind);
  // An error of `kind` with its own text.
  IoError(IoErrorKind kind, std::string message);

  // from_errno builds the error of an OS call: kind from the errno map, text
  // "<strerror> (os error <n>)".
  static IoError from_errno(int err);
  // from_error_code maps a std (or converted Boost) error code: system and
  // generic categories go through the errno map, anything else is Other with
  // the code's message.
  static IoError from_error_code(const std::error_code& ec);

  IoErrorKind kind() const noexcept { return kind_; }
  std::optional<int> os_code() const noexcept { return os_code_; }
  // message is the display text (also returned by what()).
  const std::string& message() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  IoErrorKind kind_;
  std::optional<int> os_code_;
  std::string text_;
};

}  // namespace vesk::common
