// TransportError: the error of a transport layer's connect, one variant per
// transport family. Io carries an I/O error; every other variant carries text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "common/io_error.hpp"

namespace vesk::common {

class TransportError {
 public:
  enum class Kind : std::uint8_t { Io, Tls, WebSocket, Grpc, H2, HttpUpgrade, Xhttp, Config };

  static TransportError io(IoError e) { return TransportError(std::move(e)); }
  static TransportError tls(std::string text) { return {Kind::Tls, std::move(text)}; }
  static TransportError websocket(std::string text) { return {Kind::WebSocket, std::move(text)}; }
  static TransportError grpc(std::string text) { return {Kind::Grpc, std::move(text)}; }
  static TransportError h2(std::string text) { return {Kind::H2, std::move(text)}; }
  static TransportError http_upgrade(std::string text) { return {Kind::HttpUpgrade, std::move(text)}; }
  static TransportError xhttp(std::string text) { return {Kind::Xhttp, std::move(text)}; }
  static TransportError config(std::string text) { return {Kind::Config, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  // io_error is the carried I/O error; only for kind Io.
  const IoError& io_error() const { return std::get<IoError>(value_); }
  // text is the carried text; only for the kinds other than Io.
  const std::string& text() const { return std::get<std::string>(value_); }

  // display: the variant's prefix and the carried value's text, such as
  // "invalid config: abc" or "io: timed out".
  std::string display() const;
  // debug: the variant name with the carried value in parentheses, such as
  // Config("abc") or Io(Kind(UnexpectedEof)).
  std::string debug() const;

 private:
  TransportError(Kind kind, std::string text) : kind_(kind), value_(std::move(text)) {}
  explicit TransportError(IoError e) : kind_(Kind::Io), value_(std::move(e)) {}

  Kind kind_;
  std::variant<std::string, IoError> value_;
};

// debug_io_error renders an I/O error in its debug form: Os { code, kind,
// message } for an OS error, Kind(k) for a bare kind, else Custom { kind, error }.
std::string debug_io_error(const IoError& e);

// debug_quoted renders text as a double-quoted debug string: quotes and
// backslashes escaped, \t \r \n \0 written so, other controls as \u{..}.
std::string debug_quoted(std::string_view text);

}  // namespace vesk::common

template <>
struct fmt::formatter<vesk::common::TransportError> : fmt::formatter<std::string_view> {
  auto format(const vesk::common::TransportError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
