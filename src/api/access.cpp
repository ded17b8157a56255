/*
 * Wraps the handlers in coroutine layers that answer a request early or pass it on through `next`.
 * require_auth hashes whatever candidate_token finds and compares it with a digest the caller
 * supplies. loopback_only relies on loopback_request, which checks the peer, the host and then the
 * origin. cors_layer works on the answer as it comes back, so it must sit outside a layer whose
 * refusals should carry its headers too. No state is kept between requests.
 */
#include "api/access.hpp"

#include <string>
#include <utility>

#include <openssl/mem.h>
#include <openssl/sha.h>

#include "api/api_error.hpp"
#include "api/extract.hpp"
#include "common/ascii_case.hpp"
#include "common/log.hpp"
#include "common/log/escape.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kAccessTarget = "vesk_api";
constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kVaryValue = "origin, access-control-request-method, access-control-request-headers";

// Visible ASCII, the space and the tab: what a header value must hold to
// be read as text.
bool header_text(std::string_view value) {
  for (const char c : value) {
    // The cast gives bytes from 0x80 up large values whatever the sign of char, so a single UTF-8
    // letter rejects the whole value, as does DEL (0x7f). An empty value passes.
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

// Returns nullopt only when no pair is named "token"; a bare "token" or "token=" gives an empty
// string. Each match overwrites the one before, so "token=a&x=1&token=b" gives "b". The split is
// at the first '=', so "token=a=b" gives "a=b".
std::optional<std::string> query_token(std::string_view query) {
  std::optional<std::string> found;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq), true) != "token") continue;
    found = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
  }
  return found;
}

bool digits_only(std::string_view s) {
  // Makes a host with a colon but no port, such as "localhost:", fail.
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// loopback_host: "localhost", an IPv4 loopback address or "[::1]", each
// with an optional ":port".
bool loopback_host(std::string_view host) {
  std::string_view name = host;
  if (host.starts_with('[')) {
    // For "[::1]:9090", `close` is 4, `name` becomes "::1" and `after` is ":9090".
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && !(after.front() == ':' && digits_only(after.substr(1)))) return false;
    const auto ip = common::parse_ipv6_addr(name);
    return ip && ip->to_canonical().is_loopback();
  }
  // An IPv6 address without brackets ends here: "::1" splits at its first colon, and the remaining
  // ":1" is not all digits.
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!digits_only(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  if (common::equals_ignore_ascii_case(name, "localhost")) return true;
  const auto ip = common::parse_ipv4_addr(name);
  return ip && ip->is_loopback();
}

}  // namespace

SecretDigest secret_digest(std::string_view secret) {
  SecretDigest out{};
  SHA256(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size(), out.data());
  return out;
}

// A bearer header settles the matter even when its token is empty or wrong; the query is then not
// tried. A header of another scheme falls through to the upgrade check.
std::optional<std::string> candidate_token(const ApiRequest& request) {
  if (const auto auth = request.header("authorization");
      auth && header_text(*auth) && auth->starts_with(kBearerPrefix))
    return std::string(auth->substr(kBearerPrefix.size()));
  const auto upgrade = request.header("upgrade");
  if (!upgrade || !header_text(*upgrade) || !common::equals_ignore_ascii_case(*upgrade, "websocket"))
    return std::nullopt;
  return query_token(request.query);
}

asio::awaitable<ApiResponse> require_auth(const std::optional<SecretDigest>& secret, ApiRequest& request,
                                          const Next& next) {
  if (secret) {
    const auto token = candidate_token(request);
    bool pass = false;
    if (token) {
      const SecretDigest given = secret_digest(*token);
      // CRYPTO_memcmp takes the same time wherever the digests differ, which an ordinary
      // comparison would not. It reports only equal or not, with 0 for equal.
      pass = CRYPTO_memcmp(given.data(), secret->data(), given.size()) == 0;
    }
    if (!pass) co_return api_error_response(401, kUnauthorized);
  }
  co_return co_await next(request);
}

asio::awaitable<ApiResponse> cors_layer(ApiRequest& request, const Next& next) {
  // Browsers send a preflight without the authorization header, so it is answered here and never
  // reaches `next`, where a secret check would refuse it.
  if (request.method == "OPTIONS") {
    ApiResponse preflight;
    preflight.headers = {{"access-control-allow-origin", "*"},
                         {"access-control-allow-methods", "*"},
                         {"access-control-allow-headers", "*"},
                         {"vary", std::string(kVaryValue)}};
    co_return preflight;
  }
  ApiResponse response = co_await next(request);
  response.headers.push_back({"access-control-allow-origin", "*"});
  response.headers.push_back({"access-control-expose-headers", "*"});
  response.headers.push_back({"vary", std::string(kVaryValue)});
  co_return response;
}

// A browser on this machine also connects from a loopback peer, so the peer alone does not tell
// which page sent the request; host and origin narrow that down. A request with no known peer is
// refused.
bool loopback_request(const ApiRequest& request) {
  if (!request.peer || !request.peer->to_canonical().is_loopback()) return false;
  const auto host = request.header("host");
  if (!host || !header_text(*host) || !loopback_host(*host)) return false;
  const auto origin = request.header("origin");
  if (!origin) return true;
  constexpr std::string_view kScheme = "http://";
  return origin->size() == kScheme.size() + host->size() &&
         common::equals_ignore_ascii_case(origin->substr(0, kScheme.size()), kScheme) &&
         common::equals_ignore_ascii_case(origin->substr(kScheme.size()), *host);
}

asio::awaitable<ApiResponse> loopback_only(ApiRequest& request, const Next& next) {
  if (!loopback_request(request)) {
    // The path only: a query may carry a token.
    VESK_DEBUG(kAccessTarget, "refused {} {} from {}: the API has no secret and answers loopback clients only",
               common::log::escape_for_log(request.method), common::log::escape_for_log(request.path), request.peer ? request.peer->to_string() : std::string("-"));
    co_return api_error_response(403, kForbidden);
  }
  co_return co_await next(request);
}

}  // namespace vesk::api
