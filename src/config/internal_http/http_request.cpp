/*
 * Turns a target, a Host value and the caller's headers into the text of one GET.
 * build_get_request writes the fixed lines first, then copies the caller's headers in order, using
 * the predicates here to refuse malformed ones and skip reserved ones. The credential predicate is
 * not used in building; http_get calls it between hops to strip headers before the next request is
 * built.
 */
#include "config/internal_http/http_request.hpp"

#include <array>

#include <fmt/format.h>

#include "common/ascii_case.hpp"
#include "common/log.hpp"
#include "common/stream/transport_error.hpp"
#include "protocol/http1/syntax.hpp"

namespace vesk::config {

namespace {

// Names that describe the connection or the message framing, which the client settles itself. A
// caller's "Accept-Encoding: gzip", for one, would contradict the identity line the request
// already carries.
constexpr std::array<std::string_view, 12> kReservedHeaders = {
    "host",    "connection", "content-length",   "accept-encoding",    "transfer-encoding",   "trailer",
    "te",      "upgrade",    "keep-alive",       "proxy-connection",   "proxy-authenticate",  "proxy-authorization"};

constexpr std::array<std::string_view, 5> kCredentialHeaders = {"authorization", "cookie", "cookie2",
                                                                "proxy-authorization", "www-authenticate"};

// The names are stored in lower case, but the comparison ignores case, so "HOST" matches "host".
template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) noexcept {
  for (const auto n : names)
    if (common::equals_ignore_ascii_case(name, n)) return true;
  return false;
}

}  // namespace

std::string host_header_value(std::string_view host, std::uint16_t port, bool tls) {
  constexpr std::uint16_t kHttpPort = 80;
  constexpr std::uint16_t kHttpsPort = 443;
  // Port 443 without TLS is not a default, so it gives "example.com:443"; with TLS it gives
  // "example.com".
  if (port == (tls ? kHttpsPort : kHttpPort)) return std::string(host);
  return fmt::format("{}:{}", host, port);
}

bool has_invalid_header_name_byte(std::string_view name) noexcept {
  for (const char c : name)
    if (!protocol::http1::is_tchar(static_cast<unsigned char>(c))) return true;
  return false;
}

bool has_invalid_header_value_byte(std::string_view value) noexcept {
  for (const char c : value) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and fall under 0x20. They are
    // accepted, as is a tab; CR and LF are refused, so a value cannot end its line early.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return true;
  }
  return false;
}

bool is_reserved_provider_header(std::string_view name) noexcept { return one_of(name, kReservedHeaders); }

bool is_cross_origin_sensitive_header(std::string_view name) noexcept { return one_of(name, kCredentialHeaders); }

std::expected<std::string, std::string> build_get_request(std::string_view target, std::string_view host_header,
                                                          std::span<const HttpHeader> headers) {
  std::string out = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n", target,
      host_header);
  // Looked for in a pass of its own because the default line goes out before the caller's headers.
  // A caller's User-Agent replaces the default even when its value is empty.
  bool has_user_agent = false;
  for (const auto& [name, value] : headers)
    if (common::equals_ignore_ascii_case(name, "user-agent")) has_user_agent = true;
  if (!has_user_agent) out += fmt::format("User-Agent: {}\r\n", kDefaultUserAgent);
  for (const auto& [name, value] : headers) {
    // Validity first: a reserved header with a bad value still fails.
    if (name.empty() || has_invalid_header_name_byte(name) || has_invalid_header_value_byte(value))
      return std::unexpected(fmt::format("invalid HTTP header {}", common::debug_quoted(name)));
    if (is_reserved_provider_header(name)) {
      VESK_DEBUG(kInternalHttpTarget, "ignoring reserved provider header {}", common::debug_quoted(name));
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // The blank line ends the head; a GET from here has no body.
  out += "\r\n";
  return out;
}

}  // namespace vesk::config
