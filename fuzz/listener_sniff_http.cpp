// sniff_http_host over arbitrary first bytes. A host, when one comes back, is
// an IPv6 literal or a non-empty name of lower-case letters, digits, '-', '.',
// '_' and UTF-8 beyond ASCII.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "listener/sniff_http.hpp"
#include "common/ip_addr.hpp"
#include "common/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto host = vesk::listener::sniff_http_host(std::span<const std::uint8_t>(data, size));
  if (!host) return 0;
  if (host->empty() || !vesk::common::is_valid_utf8(*host)) std::abort();
  if (vesk::common::parse_ipv6_addr(*host)) return 0;
  for (unsigned char c : *host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c >= 0x80;
    if (!ok) std::abort();
  }
  return 0;
}
