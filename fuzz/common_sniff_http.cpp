// sniff_http_host over arbitrary first bytes. A host, when one comes back, is
// non-empty UTF-8 without ASCII upper case or control bytes. Only the header
// value is trimmed, so "Host: a :80" yields "a " as the value's text before ':'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/sniff_http.hpp"
#include "common/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto host = vesk::common::sniff_http_host(std::span<const std::uint8_t>(data, size));
  if (!host) return 0;
  if (host->empty() || !vesk::common::is_valid_utf8(*host)) std::abort();
  for (unsigned char c : *host) {
    if ((c >= 'A' && c <= 'Z') || c < 0x20 || c == 0x7f) std::abort();
  }
  return 0;
}
