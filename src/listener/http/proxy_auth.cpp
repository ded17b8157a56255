/*
 * Decides whether a proxy client may go on: by peer address first, then by the Basic credentials
 * in the parsed request, which are not looked at when the address matches.
 */
#include "listener/http/proxy_auth.hpp"

#include <algorithm>

#include "common/bytes/base64.hpp"
#include "common/utf8.hpp"
#include "protocol/http1/syntax.hpp"

namespace vesk::listener::http {

using namespace protocol::http1;

bool skip_auth_matches(std::span<const common::IpNet> prefixes, const common::IpAddr& peer) noexcept {
  const common::IpAddr ip = peer.to_canonical();
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const common::IpNet& n) { return n.contains(ip); });
}

std::expected<std::optional<std::string>, IntakeError> authenticate_proxy_request(
    const ParsedRequest& request, const common::InboundUsers& users,
    std::span<const common::IpNet> skip_prefixes, const common::IpAddr& peer) {
  if (skip_auth_matches(skip_prefixes, peer)) return std::optional<std::string>();
  const IntakeError required{IntakeErrorKind::AuthenticationRequired, {}};
  // Only the first matching header counts; a later one is not tried when the first is unusable.
  const auto header = std::find_if(request.headers.begin(), request.headers.end(), [](const RequestHeader& h) {
    return equals_ignore_ascii_case(h.name, "proxy-authorization");
  });
  if (header == request.headers.end()) return std::unexpected(required);
  const std::string_view value = trim_ows(header->value);
  const std::size_t sep = value.find_first_of(" \t");
  if (sep == std::string_view::npos || !equals_ignore_ascii_case(value.substr(0, sep), "basic"))
    return std::unexpected(required);
  const auto decoded = common::base64_decode(trim_ows(value.substr(sep + 1)));
  if (!decoded) return std::unexpected(required);
  const std::string_view pair = as_text(*decoded);
  const std::size_t colon = pair.find(':');
  if (!common::is_valid_utf8(pair) || colon == std::string_view::npos) return std::unexpected(required);
  // The first colon splits the pair, so "bob:a:b" gives user "bob" and password "a:b". Both views
  // point into `decoded`, which has to live until the check is done.
  const std::string_view user = pair.substr(0, colon);
  if (!common::check_inbound_credentials(users, user, pair.substr(colon + 1)))
    return std::unexpected(IntakeError{IntakeErrorKind::AuthenticationFailed, std::string(user)});
  // The name is copied out because `user` views a local buffer.
  return std::optional<std::string>(user);
}

}  // namespace vesk::listener::http
