// The SOCKS5 UDP relay's request header over arbitrary datagrams. An
// accepted header ends inside the datagram, and its destination encodes back
// to the bytes after RSV and FRAG.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/bytes/byte_writer.hpp"
#include "protocol/socks5/udp.hpp"

namespace vc = vesk::common;
namespace s5 = vesk::protocol::socks5;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  auto h = s5::parse_socks5_udp_header(datagram);
  if (!h) return 0;
  if (h->payload_offset > size || data[2] != 0) std::abort();
  vc::ByteWriter w(300);
  s5::put_socks5_addr(w, h->destination);
  auto encoded = w.finish();
  if (!encoded || 3 + encoded->size() != h->payload_offset) std::abort();
  for (std::size_t i = 0; i < encoded->size(); ++i)
    if ((*encoded)[i] != data[3 + i]) std::abort();
  return 0;
}
