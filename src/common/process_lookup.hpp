// Process lookup: which local program owns a connection's source endpoint.
// Process rules need it; it is asked for only when a rule reached in order
// needs process information, and never cached: every lookup reads the kernel's
// socket table afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/ip_addr.hpp"
#include "common/metadata.hpp"

namespace vesk::common {

// ProcessInfo: the owner of an endpoint. `name` is the last component of
// `path` (empty when the path has none).
struct ProcessInfo {
  std::string name;
  std::string path;
  std::optional<std::uint32_t> uid;

  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

// lookup_process finds the program that owns the local endpoint
// (source_ip, source_port) of `network`: the socket table of the source's
// family, then, for an IPv4 source without a row there, the IPv4-mapped form
// in the IPv6 table (a dual-stack socket). Nothing when no row matches or the
// owning process cannot be inspected. Blocking: run it on the blocking pool.
std::optional<ProcessInfo> lookup_process(Network network, const IpAddr& source_ip,
                                          std::uint16_t source_port);

// The same, for a TCP source whose peer may be one of `peers`: a connection
// from the source to one of them is asked for by its addresses, which spares
// a walk of the whole connection table; without one the lookup goes on as
// above. The answer is the same but for a source endpoint that a listener
// shares with a connection, where the connection's owner is named.
std::optional<ProcessInfo> lookup_process(Network network, const IpAddr& source_ip, std::uint16_t source_port,
                                          std::span<const SocketAddr> peers);

// endpoint_matches: a row's local address `row` owns `source` (same family)
// when they are equal or `row` is the unspecified address (0.0.0.0 or ::).
bool endpoint_matches(const IpAddr& row, const IpAddr& source) noexcept;

// lookup_process_for_metadata runs lookup_process for the connection's
// source on the blocking pool, with the inbound's port on the source address
// and the destination as the peers to try first, and returns the metadata
// enriched with the result. Nothing, without a lookup, when the metadata already names a
// process, has no source address or has source port 0; nothing when the
// lookup finds no owner or its task fails (logged at warn).
boost::asio::awaitable<std::optional<Metadata>> lookup_process_for_metadata(Metadata metadata);

// enrich_process_info returns a copy of `metadata` with `process` and
// `processPath` taken from `info`, and `uid` from `info` only when the
// metadata has none. Logs the information at trace level.
Metadata enrich_process_info(const Metadata& metadata, const ProcessInfo& info);

}  // namespace vesk::common
