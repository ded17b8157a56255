// The sniffer's TLS server-name extraction over arbitrary peeked bytes. A
// name, when one comes back, is non-empty UTF-8 without ASCII upper case and
// lies inside the first record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/utf8.hpp"
#include "listener/tls_sni.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)vesk::listener::tls_record_pending(bytes);
  const auto name = vesk::listener::extract_tls_server_name(bytes);
  if (!name) return 0;
  if (name->empty() || !vesk::common::is_valid_utf8(*name) || size < 5 + name->size()) std::abort();
  for (unsigned char c : *name) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
  return 0;
}
