// Feeds arbitrary bytes to the REALITY client's ServerHello checks: first as
// a plaintext record (header and body), then as the ServerHello message.
// Checks that every failure is a Tls error and that a parse yields fields
// that lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/reality_handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vesk::common::TransportError;
  const std::span<const std::uint8_t> input(data, size);
  auto message = vesk::transport::reality_server_hello_message(input);
  if (!message) {
    if (message.error().kind() != TransportError::Kind::Tls) std::abort();
  } else if (*message && ((*message)->data() < data || (*message)->data() + (*message)->size() > data + size)) {
    std::abort();
  }
  auto hello = vesk::transport::reality_parse_server_hello(input);
  if (!hello) {
    if (hello.error().kind() != TransportError::Kind::Tls) std::abort();
    return 0;
  }
  if (size < 42 || data[0] != 2 || hello->session_id.size() > 255) std::abort();
  (void)vesk::transport::reality_cipher_suite(hello->cipher_suite);
  return 0;
}
