// The request side of the download client: the header predicates and the
// exact GET text it sends.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::config {

// HeaderList: (name, value) pairs in the caller's order.
using HttpHeader = std::pair<std::string, std::string>;

inline constexpr std::string_view kDefaultUserAgent = "tarvo.orvin/0.22.0";
inline constexpr std::string_view kInternalHttpTarget = "vesk_config::internal_http";

// host_header_value: `host` alone when `port` is the scheme's default (443
// with TLS, 80 without), else "host:port". `host` is the URL's host text
// (an IPv6 literal keeps its brackets).
std::string host_header_value(std::string_view host, std::uint16_t port, bool tls);

// has_invalid_header_name_byte: a byte outside the RFC 7230 token set.
bool has_invalid_header_name_byte(std::string_view name) noexcept;
// has_invalid_header_value_byte: a byte 0x00-0x08, 0x0A-0x1F or 0x7F.
bool has_invalid_header_value_byte(std::string_view value) noexcept;
// is_reserved_provider_header: one of the 12 names the client never sends
// from the caller's list (ASCII case ignored).
bool is_reserved_provider_header(std::string_view name) noexcept;
// is_cross_origin_sensitive_header: one of the 5 credential names dropped
// on a cross-origin redirect (ASCII case ignored).
bool is_cross_origin_sensitive_header(std::string_view name) noexcept;

// build_get_request: the whole request text for `target` (path and query),
// or "invalid HTTP header {}" naming the first bad header (its name quoted;
// values never appear). Reserved names are skipped with a debug event.
std::expected<std::string, std::string> build_get_request(std::string_view target, std::string_view host_header,
                                                          std::span<const HttpHeader> headers);

}  // namespace vesk::config
