// The least the tunnel needs of its neighbours: the DNS resolver's fake-IP
// and name operations, a slot that holds the current resolver, and process
// lookup. The real ones are adapted to these at start-up; tests fake them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/ip_addr.hpp"
#include "common/locked_value.hpp"
#include "common/metadata.hpp"
#include "common/short_text.hpp"

namespace vesk::tunnel {

// TunnelResolver: shared by every connection task at once; implementations
// are thread-safe and none of the synchronous operations blocks.
class TunnelResolver {
 public:
  virtual ~TunnelResolver() = default;
  // is_fake_ip: `ip` lies in the range of the IPv4 or the IPv6 fake-IP pool.
  virtual bool is_fake_ip(const common::IpAddr& ip) const = 0;
  // reverse_lookup: the domain `ip` stands for (fake-IP pools first, then the
  // address-to-name mapping, expired entries counting as absent), or nothing.
  virtual std::optional<common::ShortText> reverse_lookup(const common::IpAddr& ip) = 0;
  // lookup: one address for `host`, or nothing when it cannot be resolved.
  virtual boost::asio::awaitable<std::optional<common::IpAddr>> lookup(std::string host) = 0;
};
using TunnelResolverPtr = std::shared_ptr<TunnelResolver>;

// ResolverSlot: the current resolver, shared between the tunnel (which only
// reads it) and the start-up and reload that replace it whole. Empty until
// DNS is set up: an empty slot knows no fake IPs and resolves nothing.
using ResolverSlot = common::LockedValue<TunnelResolverPtr>;
using ResolverSlotPtr = std::shared_ptr<ResolverSlot>;

// ProcessLookup: the metadata enriched with its owning process, or nothing
// (no owner found, nothing to look up, or the lookup failed).
// common::lookup_process_for_metadata is the platform's.
using ProcessLookup = std::function<boost::asio::awaitable<std::optional<common::Metadata>>(common::Metadata)>;

}  // namespace vesk::tunnel
