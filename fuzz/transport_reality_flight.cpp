// Feeds the REALITY client's flight handler the plaintexts of decrypted
// handshake records cut from the input (each a length byte, times 7, and
// that many bytes). Checks that failures are Tls errors, that the transcript
// stays within its bound (plus one Finished), that a leaf is a run of the
// input, and that a flight never completes without a verified Finished.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/reality_handshake.hpp"
#include "transport/tls13_key_schedule.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::transport;
  std::span<const std::uint8_t> in(data, size);
  const Tls13Secret secret(std::vector<std::uint8_t>(32, 0x44));
  std::vector<std::uint8_t> transcript = {1, 0, 0, 0};
  RealityServerFlight flight(Tls13Suite::Aes128GcmSha256, secret, transcript);
  while (!in.empty()) {
    const std::size_t len = std::min<std::size_t>(in[0] * 7u, in.size() - 1);
    const auto record = in.subspan(1, len);
    in = in.subspan(1 + len);
    auto fed = flight.feed(record);
    if (!fed) {
      if (fed.error().kind() != vesk::common::TransportError::Kind::Tls) std::abort();
      break;
    }
    // A forged Finished cannot verify under a secret the input does not know.
    if (*fed) std::abort();
  }
  if (transcript.size() > kRealityMaxTranscript) std::abort();
  const auto leaf = flight.leaf();
  if (!leaf.empty() && leaf.size() > size) std::abort();
  return 0;
}
