// Parses arbitrary bytes as a ServerHello message. Checks that a parse
// either fails with a Tls error or yields fields that lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/tls13_server_hello.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto info = vesk::transport::tls13_parse_server_hello(input);
  if (!info) {
    if (info.error().kind() != vesk::common::TransportError::Kind::Tls) std::abort();
    return 0;
  }
  if (size < 42 || data[0] != 2) std::abort();
  if (info->session_id.size() + info->key_exchange.size() > size) std::abort();
  (void)vesk::transport::tls13_cipher_suite(info->cipher_suite);
  return 0;
}
