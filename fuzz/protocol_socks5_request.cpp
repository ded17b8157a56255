// The SOCKS5 server handshake over arbitrary client bytes, fed in the sizes
// it asks for. The first byte picks whether a login is asked for. Checks that
// every step asks for at least one byte until the outcome, that replies stay
// within their bound, and that a finished request carries a well-formed
// address that encodes back to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "common/bytes/byte_writer.hpp"
#include "common/utf8.hpp"
#include "protocol/socks5/server_handshake.hpp"

namespace s5 = vesk::protocol::socks5;
namespace vc = vesk::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const vc::InboundUsers users{{"u", "p"}};
  const bool with_auth = (data[0] & 1) != 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);

  s5::ServerHandshake hs(with_auth ? &users : nullptr);
  std::size_t pos = 0;
  std::size_t request_start = 0;
  for (;;) {
    const std::size_t n = hs.need();
    if (n == 0) std::abort();
    if (pos + n > in.size()) return 0;
    const s5::Step step = hs.feed(in.subspan(pos, n));
    pos += n;
    if (step.reply.size() > s5::kMaxStepReply) std::abort();
    if (std::holds_alternative<s5::NeedMore>(step.outcome)) {
      // The request follows the choice of no authentication or a login.
      if (step.reply.size() == 2 && step.reply[1] == 0x00) request_start = pos;
      continue;
    }
    if (hs.need() != 0) std::abort();
    const s5::Socks5Addr* addr = nullptr;
    if (const auto* c = std::get_if<s5::ConnectRequest>(&step.outcome)) addr = &c->destination;
    if (const auto* u = std::get_if<s5::UdpAssociateRequest>(&step.outcome)) addr = &u->requested;
    if (addr == nullptr) return 0;
    if (const auto* d = std::get_if<s5::Socks5Domain>(addr);
        d && (d->host.size() > s5::kSocks5MaxDomainLen || !vc::is_valid_utf8(d->host)))
      std::abort();
    vc::ByteWriter w(300);
    s5::put_socks5_addr(w, *addr);
    auto encoded = w.finish();
    if (!encoded || request_start + 3 + encoded->size() != pos) std::abort();
    for (std::size_t i = 0; i < encoded->size(); ++i)
      if ((*encoded)[i] != in[request_start + 3 + i]) std::abort();
    return 0;
  }
}
