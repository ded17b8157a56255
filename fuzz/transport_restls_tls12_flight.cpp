// Feeds the TLS 1.2 server-flight handler of the restls client the input as
// a stream of handshake messages (type, 24-bit length, body), in order,
// until one is refused. Checks that every refusal carries a "restls12: "
// text and that the transcript holds exactly the messages accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/restls_tls12.hpp"

namespace {
void check(bool cond) {
  if (!cond) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::transport;
  std::span<const std::uint8_t> in(data, size);
  Tls13Random client_random{};
  client_random.fill(0x11);
  Tls12FlightState state;
  std::vector<std::uint8_t> transcript;
  std::size_t accepted = 0;
  while (in.size() >= 4) {
    const std::size_t len = (std::size_t{in[1]} << 16) | (std::size_t{in[2]} << 8) | in[3];
    if (in.size() < 4 + len) break;
    const auto message = in.first(4 + len);
    in = in.subspan(4 + len);
    auto handled = tls12_handle_flight_message(state, transcript, client_random, message);
    if (!handled) {
      check(handled.error().text().starts_with("restls12: "));
      break;
    }
    accepted += message.size();
    check(transcript.size() == accepted);
  }
  if (state.server_key_exchange) check(state.signed_content.size() >= 64 + 4);
  return 0;
}
