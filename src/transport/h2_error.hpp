// H2Error: what the HTTP/2 client machinery (h2_connection.hpp) reports when
// a connection or one of its streams fails, and the two conversions every
// HTTP/2-based layer uses to hand such a failure on: h2_error_to_io for the
// stream I/O paths, h2_error_to_transport for a layer's connect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/io_error.hpp"
#include "common/stream/transport_error.hpp"

namespace vesk::transport {

class H2Error {
 public:
  enum class Kind : std::uint8_t {
    Io,       // the stream beneath the connection failed or ended
    Reset,    // the request stream was reset (RST_STREAM)
    GoAway,   // the connection was ended (GOAWAY) before the stream finished
    Library,  // the HTTP/2 library refused an operation or failed
  };
  // Who sent the RST_STREAM or GOAWAY.
  enum class Initiator : std::uint8_t { Remote, Local };

  // io: the inner I/O error, when there is one to carry.
  static H2Error io(std::optional<common::IoError> error);
  // reset and go_away carry the HTTP/2 error code of the frame (RFC 9113
  // section 7).
  static H2Error reset(std::uint32_t code, Initiator by);
  static H2Error go_away(std::uint32_t code, Initiator by);
  static H2Error library(std::string text);

  Kind kind() const noexcept { return kind_; }
  // io_error: the carried I/O error (kind Io; may be absent).
  const std::optional<common::IoError>& io_error() const noexcept { return io_; }
  // code: the HTTP/2 error code (kinds Reset and GoAway).
  std::uint32_t code() const noexcept { return code_; }
  Initiator initiator() const noexcept { return by_; }
  // is_graceful_remote_reset: the peer reset the stream with NO_ERROR.
  bool is_graceful_remote_reset() const noexcept;

  // display: "stream error received: CANCEL", "connection error sent:
  // PROTOCOL_ERROR", the I/O error's text, or the library's text.
  std::string display() const;

 private:
  H2Error() = default;

  Kind kind_ = Kind::Library;
  Initiator by_ = Initiator::Remote;
  std::uint32_t code_ = 0;
  std::optional<common::IoError> io_;
  std::string text_;
};

// h2_error_code_name: the RFC 9113 name of an HTTP/2 error code
// ("REFUSED_STREAM"); an unregistered code reads "unknown error code 0x..".
std::string h2_error_code_name(std::uint32_t code);

// h2_error_to_io: the I/O error a stream operation throws for `e`. An Io
// error gives its inner I/O error (IoError Other "h2 io error" when it
// carries none); any other kind becomes IoError Other with e's display text.
common::IoError h2_error_to_io(const H2Error& e);

// h2_error_to_transport: the connect failure for `e`. An Io error gives
// TransportError::io with the inner I/O error (`variant`("h2 io error") when
// it carries none); any other kind gives `variant` with e's display text.
// `variant` is the layer's own text-carrying kind: TransportError::h2 for the
// HTTP/2 layer, TransportError::grpc and TransportError::xhttp for the others.
common::TransportError h2_error_to_transport(const H2Error& e,
                                             common::TransportError (*variant)(std::string));

}  // namespace vesk::transport
