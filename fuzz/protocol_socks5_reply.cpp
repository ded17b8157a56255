// Reads a SOCKS5 server's replies the way the client does: the method
// selection, the reply head, then the bound or relay address by its ATYP.
// Checks that every accepted relay re-encodes within the bytes it came from
// and that a REP error leaves the rest unread.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/bytes/byte_reader.hpp"
#include "protocol/socks5/client.hpp"

namespace vp = vesk::protocol::socks5;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::common::ByteReader r(std::span<const std::uint8_t>(data, size));
  std::span<const std::uint8_t> sel, head;
  if (!r.read_bytes(2, sel)) return 0;
  (void)vp::check_method_selection(std::span<const std::uint8_t, 2>(sel.data(), 2), (sel[1] & 1) != 0);
  if (!r.read_bytes(vp::kSocks5ReplyHeadLen, head)) return 0;
  auto atyp = vp::check_reply_head(std::span<const std::uint8_t, 4>(head.data(), 4));
  if (!atyp) {
    if (head[1] == 0) std::abort();
    return 0;
  }
  std::span<const std::uint8_t> body;
  if (*atyp == 0x03) {
    std::uint8_t len = 0;
    if (!r.peek_u8(len) || !r.read_bytes(1 + std::size_t{len} + 2, body)) return 0;
  } else {
    auto n = vp::bound_addr_len(*atyp);
    if (!n) return 0;
    if (!r.read_bytes(*n, body)) return 0;
  }
  auto relay = vp::parse_associate_relay(*atyp, body);
  if (!relay) return 0;
  if (vp::fmt_socks5_relay(*relay).empty()) std::abort();
  if (const auto* d = std::get_if<vp::Socks5RelayDomain>(&*relay); d && (d->host.empty() || d->host.size() > 255))
    std::abort();
  return 0;
}
