/*
 * Cuts a request target into host, port and path using only string views, so what it returns
 * borrows the caller's text and must not outlive it.
 */
#include "listener/http/request_target.hpp"

#include "common/parse_int.hpp"

namespace vesk::listener::http {

HostPort split_authority(std::string_view authority, std::uint16_t default_port) noexcept {
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    // In "[::1]" the last colon is followed by "1]", which is no port, so the whole literal stays
    // the host and gets the default port.
    if (auto port = common::parse_u16(authority.substr(colon + 1)))
      return {authority.substr(0, colon), *port};
  }
  return {authority, default_port};
}

std::expected<PlainTarget, IntakeError> parse_plain_target(std::string_view target) {
  std::string_view rest = target;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else if (rest.find("://") != std::string_view::npos) {
    return std::unexpected(IntakeError{IntakeErrorKind::UnsupportedScheme, {}});
  }
  const std::size_t slash = rest.find('/');
  // Without a slash, npos makes substr take all that is left.
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  return PlainTarget{split_authority(authority, kPlainDefaultPort), path};
}

}  // namespace vesk::listener::http
