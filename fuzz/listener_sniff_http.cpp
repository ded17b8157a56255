// sniff_http_host over arbitrary first bytes. A host, when one comes back, is
// non-empty UTF-8 without ASCII upper case. Header values may hold tabs and
// inner spaces ("Host: a :80" yields "a "); whoever logs a host escapes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "listener/sniff_http.hpp"
#include "common/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto host = vesk::listener::sniff_http_host(std::span<const std::uint8_t>(data, size));
  if (!host) return 0;
  if (host->empty() || !vesk::common::is_valid_utf8(*host)) std::abort();
  for (unsigned char c : *host) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
  return 0;
}
