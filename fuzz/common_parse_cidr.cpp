// Network parser: accepted values round-trip through to_string, and the
// network's first and last addresses bound it and lie inside it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/ip_addr.hpp"

using namespace vesk::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto net = parse_ip_net(text);
  if (!net) {
    if (net.error() != AddrParseError::Ip) std::abort();
    return 0;
  }
  auto again = parse_ip_net(net->to_string());
  if (!again || *again != *net) std::abort();
  const IpAddr first = net->network(), last = net->last();
  if (first > last || !net->contains(first) || !net->contains(last) ||
      !net->contains(net->addr()))
    std::abort();
  if (net->trunc().network() != first || net->prefix_len() > net->max_prefix_len()) std::abort();
  // A bare address is never a network.
  if (parse_ip_addr(text)) std::abort();
  return 0;
}
