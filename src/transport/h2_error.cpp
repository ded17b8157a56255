/*
 * Builds the failure values of the HTTP/2 client and turns them into text or into the two error
 * types used above it. Each factory sets the kind and the fields that kind uses and leaves the
 * others at their defaults, so a reader must look at the kind before trusting code, initiator or
 * text. Both conversions treat Io apart and hand on a carried I/O error whole; the other kinds go
 * through display(), after which code and initiator survive only as words.
 */
#include "transport/h2_error.hpp"

#include <fmt/format.h>

namespace vesk::transport {
namespace {

// The text of an Io error that carries no I/O error of its own.
constexpr const char* kNoInnerIoError = "h2 io error";

}  // namespace

H2Error H2Error::io(std::optional<common::IoError> error) {
  H2Error e;
  e.kind_ = Kind::Io;
  e.io_ = std::move(error);
  return e;
}

H2Error H2Error::reset(std::uint32_t code, Initiator by) {
  H2Error e;
  e.kind_ = Kind::Reset;
  e.code_ = code;
  e.by_ = by;
  return e;
}

H2Error H2Error::go_away(std::uint32_t code, Initiator by) {
  H2Error e;
  e.kind_ = Kind::GoAway;
  e.code_ = code;
  e.by_ = by;
  return e;
}

H2Error H2Error::library(std::string text) {
  H2Error e;
  e.kind_ = Kind::Library;
  e.text_ = std::move(text);
  return e;
}

bool H2Error::is_graceful_remote_reset() const noexcept {
  // The kind has to be tested too: by_ defaults to Remote and code_ to 0, so a Library or Io error
  // would otherwise pass as a graceful reset.
  return kind_ == Kind::Reset && by_ == Initiator::Remote && code_ == 0;
}

std::string H2Error::display() const {
  const char* direction = by_ == Initiator::Remote ? "received" : "sent";
  switch (kind_) {
    case Kind::Io: return io_ ? io_->message() : kNoInnerIoError;
    case Kind::Reset: return fmt::format("stream error {}: {}", direction, h2_error_code_name(code_));
    case Kind::GoAway: return fmt::format("connection error {}: {}", direction, h2_error_code_name(code_));
    case Kind::Library: return text_;
  }
  return text_;
}

std::string h2_error_code_name(std::uint32_t code) {
  // RFC 9113 section 7.
  static constexpr const char* kNames[] = {
      "NO_ERROR",       "PROTOCOL_ERROR", "INTERNAL_ERROR",     "FLOW_CONTROL_ERROR",
      "SETTINGS_TIMEOUT", "STREAM_CLOSED", "FRAME_SIZE_ERROR",   "REFUSED_STREAM",
      "CANCEL",         "COMPRESSION_ERROR", "CONNECT_ERROR",    "ENHANCE_YOUR_CALM",
      "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
  // The position in the table is the code, so the order must stay: 8 gives "CANCEL", while 14, one
  // past the end, falls through to "unknown error code 0xe".
  if (code < std::size(kNames)) return kNames[code];
  return fmt::format("unknown error code {:#x}", code);
}

common::IoError h2_error_to_io(const H2Error& e) {
  if (e.kind() == H2Error::Kind::Io) {
    if (e.io_error()) return *e.io_error();
    return common::IoError(common::IoErrorKind::Other, kNoInnerIoError);
  }
  return common::IoError(common::IoErrorKind::Other, e.display());
}

common::TransportError h2_error_to_transport(const H2Error& e,
                                             common::TransportError (*variant)(std::string)) {
  if (e.kind() == H2Error::Kind::Io) {
    if (e.io_error()) return common::TransportError::io(*e.io_error());
    return variant(kNoInnerIoError);
  }
  return variant(e.display());
}

}  // namespace vesk::transport
