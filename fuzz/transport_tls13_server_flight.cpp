// Runs arbitrary decrypted flight bytes through reassembly and admission, as
// the handshake does: the input is appended to the reassembly buffer in
// pieces (the first byte gives the piece size), and every complete message
// of a flight type is admitted. Checks the bounds: no more than 32 messages
// admitted, a transcript within 1 MiB holding exactly the admitted messages,
// a certificate list only once a Certificate was admitted, and only Tls
// errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/tls13_server_flight.hpp"

namespace {
using namespace vesk::transport;

void check(bool cond) {
  if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::max<std::size_t>(1, data[0]);
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  ServerFlightState state;
  std::vector<std::uint8_t> transcript;
  std::vector<std::uint8_t> buffer;
  std::size_t admitted_bytes = 0;
  unsigned admitted = 0;
  while (!rest.empty()) {
    const std::size_t n = std::min(piece, rest.size());
    buffer.insert(buffer.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(n);
    while (auto message = tls13_next_handshake_message(buffer)) {
      check(message->size() >= 4);
      const auto result = tls13_read_server_flight(state, transcript, *message);
      if (!result) {
        check(result.error().kind() == vesk::common::TransportError::Kind::Tls);
        check(transcript.size() == admitted_bytes);
        return 0;
      }
      ++admitted;
      admitted_bytes += message->size();
      check(transcript.size() == admitted_bytes);
      check(transcript.size() <= kTls13MaxTranscript);
      check(admitted <= kTls13MaxFlightMessages);
      check(state.certificates.empty() || state.seen_certificate);
    }
  }
  return 0;
}
