// DnsClientError: the error of one upstream exchange, and the small helpers
// that report it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "dns/message.hpp"

namespace vesk::dns {

enum class DnsClientErrorKind : std::uint8_t { Io, Proto, Decode, Timeout, InvalidResponse, Tls, Rcode };

class DnsClientError {
 public:
  static DnsClientError io(common::IoError e) { return DnsClientError(Kind::Io, std::move(e)); }
  // proto: the codec could not encode the query.
  static DnsClientError proto(std::string text) { return DnsClientError(Kind::Proto, std::move(text)); }
  static DnsClientError decode(std::string text) { return DnsClientError(Kind::Decode, std::move(text)); }
  static DnsClientError timeout(std::chrono::nanoseconds d) { return DnsClientError(Kind::Timeout, d); }
  static DnsClientError invalid_response(std::string text) {
    return DnsClientError(Kind::InvalidResponse, std::move(text));
  }
  static DnsClientError tls(std::string text) { return DnsClientError(Kind::Tls, std::move(text)); }
  static DnsClientError rcode(Rcode r) { return DnsClientError(Kind::Rcode, r); }

  DnsClientErrorKind kind() const noexcept { return kind_; }
  // io_error: for kind Io only.
  const common::IoError& io_error() const { return std::get<common::IoError>(value_); }
  // text: the carried text of Proto, Decode, InvalidResponse and Tls.
  const std::string& text() const { return std::get<std::string>(value_); }
  // duration: for kind Timeout only.
  std::chrono::nanoseconds duration() const { return std::get<std::chrono::nanoseconds>(value_); }
  // rcode_value: for kind Rcode only.
  Rcode rcode_value() const { return std::get<Rcode>(value_); }

  // display: "io: {}", "dns proto: {}", "dns decode: {}", "query timed out
  // after {}" (5s, 1.5s, 250ms), "invalid response: {}", "tls: {}",
  // "upstream returned rcode {}" (NXDomain).
  std::string display() const;

 private:
  using Kind = DnsClientErrorKind;
  template <class T>
  DnsClientError(Kind k, T v) : kind_(k), value_(std::move(v)) {}
  Kind kind_;
  std::variant<common::IoError, std::string, std::chrono::nanoseconds, Rcode> value_;
};

// into_io_error: the equivalent I/O error. An Io error with an OS code keeps
// the code; another Io error keeps its kind and text; Timeout is TimedOut
// with the display text; everything else Other with the display text.
common::IoError into_io_error(const DnsClientError& e);

// format_duration: a duration as "5s", "1.5s", "250ms", "20µs", "7ns".
std::string format_duration(std::chrono::nanoseconds d);

// hex_preview: the first `max` bytes as two lowercase hex digits each,
// separated by single spaces ("00 0a ff").
std::string hex_preview(std::span<const std::uint8_t> bytes, std::size_t max);

}  // namespace vesk::dns

template <>
struct fmt::formatter<vesk::dns::DnsClientError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vesk::dns::DnsClientError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
