// Runs the server's fast path over the input as a received datagram, with
// the offline fake-IP resolver. A reply must
// carry the query's ID and the QR bit, and decode as a DNS message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dns/local_answer.hpp"
#include "dns/message.hpp"
#include "dns_offline_resolver.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto resolver = fuzz::offline_resolver();
  const std::span<const std::uint8_t> packet(data, size);
  auto out = dns::answer_locally(packet, *resolver);
  if (out.kind != dns::LocalOutcome::Kind::Reply) return 0;
  const auto& reply = out.reply;
  if (reply.size() < 12 || reply[0] != data[0] || reply[1] != data[1] || (reply[2] & 0x80) == 0) std::abort();
  if (!dns::decode_message(reply)) std::abort();
  return 0;
}
