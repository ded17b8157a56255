/*
 * Builds the expected reply source of a UDP relay from a host and port, and tests a datagram's
 * source against it.
 */
#include "common/outbound/expected_peer.hpp"

namespace vesk::common {

ExpectedPeer expected_peer_from_host(std::string_view host, std::uint16_t port) {
  if (const auto ip = parse_ip_host(host)) return {SocketAddr{*ip, port}};
  return {DomainPeer{std::string(host), port}};
}

bool expected_peer_matches(const ExpectedPeer& peer, const SocketAddr& source) {
  if (const auto* d = std::get_if<DomainPeer>(&peer.endpoint)) return d->port == source.port;
  const auto& want = std::get<SocketAddr>(peer.endpoint);
  return want.port == source.port && want.ip.to_canonical() == source.ip.to_canonical();
}

}  // namespace vesk::common
