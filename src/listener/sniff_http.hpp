// The HTTP part of the sniffer: the host a plain-HTTP client names in the
// first bytes it sends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vesk::listener {

// At most this many header lines are examined; a request with more yields
// nothing.
inline constexpr std::size_t kSniffMaxHeaders = 32;

// sniff_http_host parses `head` as the start of an HTTP/1.0 or HTTP/1.1
// request and returns the host of its first Host header (compared without
// regard to ASCII case): the value trimmed of white space, without a port,
// an IPv6 literal without its brackets, ASCII letters lower-cased. A head
// whose header block has not ended yet counts with the complete header lines
// so far. Nothing for a malformed request line or header, more than
// kSniffMaxHeaders headers, no Host header, a value that is not UTF-8, or a
// host that is empty or not a host: a bracketed literal that is not IPv6, or
// a name with bytes other than letters, digits, '-', '.', '_' and non-ASCII
// UTF-8 (so "Host: a :80" gives nothing and the destination stays).
std::optional<std::string> sniff_http_host(std::span<const std::uint8_t> head);

}  // namespace vesk::listener
