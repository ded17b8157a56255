// Decodes a SOCKS5 UDP relay datagram. Checks that an accepted header lies
// inside the datagram, and that re-encoding its source with the payload
// gives the datagram back (apart from the unchecked RSV bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "protocol/socks5/udp.hpp"

namespace vp = vesk::protocol::socks5;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  auto h = vp::decode_socks5_udp(datagram);
  if (!h) return 0;
  if (h->header_len > size) std::abort();
  vp::Socks5Datagram again;
  vp::encode_socks5_udp(again, h->source, datagram.subspan(h->header_len));
  if (again.size() != size || std::memcmp(again.data() + 2, data + 2, size - 2) != 0) std::abort();
  return 0;
}
