/*
 * Turns transport and I/O errors into text in two forms. The display form joins a fixed prefix to
 * the carried message, while the debug form names the variant and shows its value quoted and
 * escaped. Both branch on the kind first, because it decides which alternative of the variant
 * holds the value.
 */
#include "common/stream/transport_error.hpp"

#include <cstring>

namespace vesk::common {
namespace {

// Each prefix brings its own colon and space, since display appends the message directly. The
// switch has no default, which lets a compiler warn about an enumerator left out; the final return
// covers values outside the enum.
std::string_view prefix(TransportError::Kind kind) {
  using K = TransportError::Kind;
  switch (kind) {
    case K::Io: return "io: ";
    case K::Tls: return "tls handshake: ";
    case K::WebSocket: return "websocket handshake: ";
    case K::Grpc: return "grpc framing: ";
    case K::H2: return "h2: ";
    case K::HttpUpgrade: return "http upgrade: ";
    case K::Xhttp: return "xhttp: ";
    case K::Config: return "invalid config: ";
  }
  return "";
}

std::string_view variant_name(TransportError::Kind kind) {
  using K = TransportError::Kind;
  switch (kind) {
    case K::Io: return "Io";
    case K::Tls: return "Tls";
    case K::WebSocket: return "WebSocket";
    case K::Grpc: return "Grpc";
    case K::H2: return "H2";
    case K::HttpUpgrade: return "HttpUpgrade";
    case K::Xhttp: return "Xhttp";
    case K::Config: return "Config";
  }
  return "";
}

// These names appear in debug output only; the readable wording of a kind comes from
// kind_description.
std::string_view kind_name(IoErrorKind kind) {
  using K = IoErrorKind;
  switch (kind) {
    case K::NotFound: return "NotFound";
    case K::PermissionDenied: return "PermissionDenied";
    case K::ConnectionRefused: return "ConnectionRefused";
    case K::ConnectionReset: return "ConnectionReset";
    case K::HostUnreachable: return "HostUnreachable";
    case K::NetworkUnreachable: return "NetworkUnreachable";
    case K::ConnectionAborted: return "ConnectionAborted";
    case K::NotConnected: return "NotConnected";
    case K::AddrInUse: return "AddrInUse";
    case K::AddrNotAvailable: return "AddrNotAvailable";
    case K::NetworkDown: return "NetworkDown";
    case K::BrokenPipe: return "BrokenPipe";
    case K::AlreadyExists: return "AlreadyExists";
    case K::WouldBlock: return "WouldBlock";
    case K::InvalidInput: return "InvalidInput";
    case K::InvalidData: return "InvalidData";
    case K::TimedOut: return "TimedOut";
    case K::WriteZero: return "WriteZero";
    case K::Interrupted: return "Interrupted";
    case K::Unsupported: return "Unsupported";
    case K::UnexpectedEof: return "UnexpectedEof";
    case K::OutOfMemory: return "OutOfMemory";
    case K::Other: return "Other";
  }
  return "Other";
}

}  // namespace

// Works byte by byte, so bytes of 0x80 and above, such as those of UTF-8 sequences, pass through
// unchanged. A tab between a and b gives "a\tb" with the tab written as two characters.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte of 0x80 or more is negative and would pass the control test
    // below; the unsigned copy prevents that.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (b < 0x20 || b == 0x7f)
          out += fmt::format("\\u{{{:x}}}", b);
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

std::string debug_io_error(const IoError& e) {
  // The OS code is tested first and decides the form alone. The message shown is then looked up
  // from the code, not taken from the error.
  if (const auto code = e.os_code())
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *code, kind_name(e.kind()),
                       debug_quoted(std::strerror(*code)));
  // A bare kind is recognised by its message being the kind's standard description, so an error
  // given exactly that text also prints as Kind.
  if (e.message() == kind_description(e.kind()))
    return fmt::format("Kind({})", kind_name(e.kind()));
  return fmt::format("Custom {{ kind: {}, error: {} }}", kind_name(e.kind()),
                     debug_quoted(e.message()));
}

std::string TransportError::display() const {
  // Asking for the wrong alternative makes std::get throw std::bad_variant_access, so this test
  // has to precede either accessor.
  if (kind_ == Kind::Io) return fmt::format("{}{}", prefix(kind_), io_error().message());
  return fmt::format("{}{}", prefix(kind_), text());
}

std::string TransportError::debug() const {
  if (kind_ == Kind::Io) return fmt::format("Io({})", debug_io_error(io_error()));
  return fmt::format("{}({})", variant_name(kind_), debug_quoted(text()));
}

}  // namespace vesk::common
