// The DNS subsystem's resolver seen through the tunnel's TunnelResolver, as
// start-up and reloads store it into the tunnel's resolver slot.
#pragma once

#include "dns/resolver.hpp"
#include "tunnel/neighbours.hpp"

namespace vesk::tunnel {

// make_dns_tunnel_resolver: `resolver` (not null) as a TunnelResolver.
// Fake-IP checks and reverse lookups go to its pools and cache; a lookup
// failure is logged at debug level and answers nothing.
TunnelResolverPtr make_dns_tunnel_resolver(dns::ResolverPtr resolver);

}  // namespace vesk::tunnel
