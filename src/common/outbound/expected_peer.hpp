// ExpectedPeer: where the replies of a UDP relay must come from. Datagrams
// from anywhere else are dropped by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/ip_addr.hpp"

namespace vesk::common {

struct DomainPeer {
  std::string domain;
  std::uint16_t port = 0;
};

struct ExpectedPeer {
  std::variant<SocketAddr, DomainPeer> endpoint;
};

// expected_peer_from_host: an IP literal (brackets allowed) gives an IP
// endpoint; any other text a domain endpoint with that text.
ExpectedPeer expected_peer_from_host(std::string_view host, std::uint16_t port);

// expected_peer_matches: for a domain endpoint only the ports are compared
// (the name's addresses are not known here); for an IP endpoint both
// addresses are canonicalised (IPv4-mapped IPv6 becomes IPv4) and address
// and port must be equal.
bool expected_peer_matches(const ExpectedPeer& peer, const SocketAddr& source);

}  // namespace vesk::common
