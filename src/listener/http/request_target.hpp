// Where a proxy request goes: the host and port of a CONNECT authority or of
// an absolute-form target, and the path sent upstream.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "listener/http/http_errors.hpp"

namespace vesk::listener::http {

inline constexpr std::uint16_t kConnectDefaultPort = 443;
inline constexpr std::uint16_t kPlainDefaultPort = 80;

struct HostPort {
  // Borrowed from the target, case as sent; an IPv6 literal keeps its brackets.
  std::string_view host;
  std::uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// split_authority splits at the last colon when what follows is a decimal
// 16-bit port (a leading "+" accepted); otherwise the whole text is the host
// and the port is `default_port`.
HostPort split_authority(std::string_view authority, std::uint16_t default_port) noexcept;

// PlainTarget: a non-CONNECT request's destination and the path of the
// request line sent upstream (from the first "/" after the scheme and
// authority, or "/").
struct PlainTarget {
  HostPort destination;
  std::string_view path;
  friend bool operator==(const PlainTarget&, const PlainTarget&) = default;
};

// parse_plain_target strips "http://" or "ws://" (case-sensitive) and takes
// the authority before the first "/", default port 80; a target without a
// scheme is used as is. Any other scheme ("https://", "ftp://", "HTTP://")
// fails with UnsupportedScheme: the proxy would otherwise send in clear a
// request its client meant to be encrypted.
std::expected<PlainTarget, IntakeError> parse_plain_target(std::string_view target);

}  // namespace vesk::listener::http
