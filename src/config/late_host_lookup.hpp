// LateHostLookup: the resolver of DIRECT and COMPATIBLE when the DNS section
// is on. The configuration build makes the outbound registry before the DNS
// section (the section's nameservers may be reached through outbounds), so
// the section's resolver is handed over once it exists; until then, as when
// none is handed over, names go to the operating system's resolver.
#pragma once

#include "common/locked_value.hpp"
#include "dns/host_lookup.hpp"

namespace vesk::config {

class LateHostLookup final : public dns::HostLookup {
 public:
  // hand_over: lookups from now on go to `resolver`.
  void hand_over(dns::HostLookupPtr resolver) { resolver_.store(std::move(resolver)); }
  dns::HostLookupPtr resolver() const { return resolver_.load(); }

  boost::asio::awaitable<std::expected<std::vector<common::IpAddr>, common::IoError>> lookup(
      common::DialContext& ctx, std::string host) override;

 private:
  common::LockedValue<dns::HostLookupPtr> resolver_;
};

}  // namespace vesk::config
