// Basic authentication of HTTP proxy clients (RFC 7617 over
// Proxy-Authorization, RFC 9110, 11.7.2).
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "common/inbound_auth.hpp"
#include "common/ip_addr.hpp"
#include "listener/http/http_errors.hpp"
#include "listener/http/request_head.hpp"

namespace vesk::listener::http {

// skip_auth_matches: `peer` (an IPv4-mapped address counts as IPv4) lies in
// one of `prefixes`.
bool skip_auth_matches(std::span<const common::IpNet> prefixes, const common::IpAddr& peer) noexcept;

// authenticate_proxy_request admits a client whose address is in
// `skip_prefixes` (nothing as the user), or whose first Proxy-Authorization
// header carries Basic credentials that `users` accepts (the user name).
// A missing or unusable header fails with AuthenticationRequired, rejected
// credentials with AuthenticationFailed naming the user; the password
// appears in neither.
std::expected<std::optional<std::string>, IntakeError> authenticate_proxy_request(
    const ParsedRequest& request, const common::InboundUsers& users,
    std::span<const common::IpNet> skip_prefixes, const common::IpAddr& peer);

}  // namespace vesk::listener::http
