// Who may use the control API: the secret check in front of the
// authenticated routes, the CORS layer around the whole router when a
// secret is set, and the loopback-only guard in its place when none is.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/http_message.hpp"
#include "api/router.hpp"

namespace vesk::api {

inline constexpr std::string_view kForbidden = "Forbidden";  // 403

// SecretDigest: the SHA-256 of a secret. Token and secret are compared as
// digests, so the time taken tells neither their bytes nor their lengths.
using SecretDigest = std::array<std::uint8_t, 32>;
SecretDigest secret_digest(std::string_view secret);

// candidate_token: the bearer token (the first "authorization" header, of
// visible ASCII and tabs, beginning with exactly "Bearer "; the rest
// untrimmed), else, when the first "upgrade" header is "websocket" in any
// case, the query parameter "token" (percent-decoded; the last one given).
std::optional<std::string> candidate_token(const ApiRequest& request);

// require_auth: with `secret` (the digest of a non-empty secret) a request
// passes only with a candidate token equal to it, else 401
// {"message":"Unauthorized"}; without one every request passes.
boost::asio::awaitable<ApiResponse> require_auth(const std::optional<SecretDigest>& secret, ApiRequest& request,
                                                 const Next& next);

// cors_layer: OPTIONS answered 200 at once with the allow headers "*";
// every other answer gains access-control-allow-origin and
// access-control-expose-headers "*"; every answer a vary header.
boost::asio::awaitable<ApiResponse> cors_layer(ApiRequest& request, const Next& next);

// loopback_request: the peer is a loopback address, "host" a loopback name
// or address (with or without a port), and "origin", when sent, is
// "http://" and that host.
bool loopback_request(const ApiRequest& request);

// loopback_only: loopback requests go on, any other is answered 403
// {"message":"Forbidden"}.
boost::asio::awaitable<ApiResponse> loopback_only(ApiRequest& request, const Next& next);

}  // namespace vesk::api
