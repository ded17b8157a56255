// HostResolverHook: the process-wide slot through which dialers resolve host
// names with the system's own DNS resolver. The DNS subsystem implements the
// interface; the run loop and the reload install or clear it. Without a hook,
// dials resolve through the operating system (resolve_host_addrs).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/io_error.hpp"
#include "common/ip_addr.hpp"
#include "common/outbound/dial_context.hpp"

namespace vesk::common {

class HostResolverHook {
 public:
  virtual ~HostResolverHook() = default;

  // resolve_ip: the first address of `host`, or an I/O error (no address is
  // "vesk-dns resolver: no address for {}").
  virtual boost::asio::awaitable<std::expected<IpAddr, IoError>> resolve_ip(DialContext& ctx, std::string host) = 0;

  // resolve_all: every address of `host` in the resolver's order, or an I/O
  // error (an empty answer is "vesk-dns resolver: no address for {}").
  // Whatever it dials meanwhile runs with `ctx`, whose in-resolver flag the
  // caller has set: resolve_host_addrs never enters it again from inside.
  virtual boost::asio::awaitable<std::expected<std::vector<IpAddr>, IoError>> resolve_all(
      DialContext& ctx, std::string host) = 0;

  // resolve_cached: the addresses known from hosts (without fake-IP ones) or
  // from the cache, or nothing. Never sends a query and never blocks.
  virtual std::optional<std::vector<IpAddr>> resolve_cached(std::string_view host) = 0;
};

using HostResolverHookPtr = std::shared_ptr<HostResolverHook>;

// set_host_resolver installs `hook`, dropping the previous one.
void set_host_resolver(HostResolverHookPtr hook);
// clear_host_resolver empties the slot.
void clear_host_resolver();
// host_resolver: the installed hook, or null.
HostResolverHookPtr host_resolver();

}  // namespace vesk::common
