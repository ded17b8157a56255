#include "common/process_lookup.hpp"

#include <array>
#include <cstring>
#include <algorithm>
#include <exception>
#include <span>
#include <vector>

#include <sys/socket.h>

#include "common/async/blocking.hpp"
#include "common/log.hpp"
#include "platform/proc_owner.hpp"
#include "platform/sock_diag.hpp"

namespace vesk::common {
namespace {

constexpr std::string_view kPlatformTarget = "vesk_common::process_lookup::platform";
constexpr std::string_view kLookupTarget = "vesk_common::process_lookup";

IpAddr row_address(const platform::SockDiagRow& row, IpFamily family) {
  if (family == IpFamily::V4)
    return IpAddr::v4({row.local_addr[0], row.local_addr[1], row.local_addr[2], row.local_addr[3]});
  return IpAddr::v6(row.local_addr);
}

struct Owned {
  std::uint32_t inode;
  std::uint32_t uid;
};

// The first row of one table that owns `source`. `mapped` skips IPv6
// sockets that refuse IPv4, which cannot own an IPv4-mapped endpoint.
std::optional<Owned> find_row(platform::SockProtocol protocol, const IpAddr& source,
                              std::uint16_t port, bool mapped) {
  int family = source.is_v4() ? AF_INET : AF_INET6;
  auto rows = platform::sock_diag_dump(protocol, family, port);
  if (!rows) return std::nullopt;
  for (const auto& row : *rows) {
    if (row.local_port != port) continue;
    if (mapped && row.v6only) continue;
    if (endpoint_matches(row_address(row, source.family()), source)) return Owned{row.inode, row.uid};
  }
  return std::nullopt;
}

platform::SockDiagEndpoint diag_endpoint(const IpAddr& ip, std::uint16_t port) {
  platform::SockDiagEndpoint e;
  std::ranges::copy(ip.bytes(), e.addr.begin());
  e.port = port;
  return e;
}

// The first TCP connection from `source` to one of `peers` that has an owner,
// each asked for by its addresses instead of through a dump of the table.
std::optional<Owned> connection_to_peers(const IpAddr& source, std::uint16_t port, std::span<const SocketAddr> peers) {
  const platform::SockDiagEndpoint local = diag_endpoint(source, port);
  const int family = source.is_v4() ? AF_INET : AF_INET6;
  for (const SocketAddr& peer : peers) {
    if (peer.ip.family() != source.family() || peer.port == 0) continue;
    auto row = platform::sock_diag_find_tcp(family, local, diag_endpoint(peer.ip, peer.port));
    if (row && *row) return Owned{(*row)->inode, (*row)->uid};
  }
  return std::nullopt;
}

std::string last_component(const std::string& path) {
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

}  // namespace

bool endpoint_matches(const IpAddr& row, const IpAddr& source) noexcept {
  return row == source || row.is_unspecified();
}

std::optional<ProcessInfo> lookup_process(Network network, const IpAddr& source_ip,
                                          std::uint16_t source_port) {
  return lookup_process(network, source_ip, source_port, {});
}

std::optional<ProcessInfo> lookup_process(Network network, const IpAddr& source_ip, std::uint16_t source_port,
                                          std::span<const SocketAddr> peers) {
  auto protocol = network == Network::Tcp ? platform::SockProtocol::Tcp : platform::SockProtocol::Udp;
  std::optional<Owned> owned;
  if (network == Network::Tcp) owned = connection_to_peers(source_ip, source_port, peers);
  if (!owned) owned = find_row(protocol, source_ip, source_port, /*mapped=*/false);
  // A dual-stack IPv6 socket carries IPv4 traffic but sits in the IPv6 table
  // under the mapped address (or ::), so an IPv4 source is looked for there
  // too before giving up.
  if (!owned && source_ip.is_v4())
    owned = find_row(protocol, source_ip.to_ipv6_mapped(), source_port, /*mapped=*/true);
  if (!owned) return std::nullopt;

  auto owner = platform::find_socket_owner(owned->inode, owned->uid);
  if (!owner) return std::nullopt;
  ProcessInfo info{last_component(owner->exe_path), std::move(owner->exe_path), owned->uid};
  VESK_LOG_FIELDS(log::Level::Trace, kPlatformTarget, "process_lookup: matched via sock_diag",
                  {"pid", std::to_string(owner->pid)}, {"name", info.name}, {"path", info.path});
  return info;
}

boost::asio::awaitable<std::optional<Metadata>> lookup_process_for_metadata(Metadata metadata) {
  if (!metadata.process.empty() || !metadata.sourceIP || metadata.sourcePort == 0) co_return std::nullopt;
  const Network network = metadata.network;
  const IpAddr ip = *metadata.sourceIP;
  const std::uint16_t port = metadata.sourcePort;
  // Where the source's socket is likely connected to: the inbound's port on
  // the source's own address (a local client dialling vesk gets the address
  // it dialled as its source), or the destination (an inbound that takes
  // connections over on their way).
  std::array<SocketAddr, 2> peers;
  std::size_t peer_count = 0;
  if (metadata.inboundPort != 0) peers[peer_count++] = SocketAddr{ip, metadata.inboundPort};
  if (metadata.destinationIP && metadata.destinationPort != 0)
    peers[peer_count++] = SocketAddr{*metadata.destinationIP, metadata.destinationPort};
  std::optional<ProcessInfo> info;
  try {
    auto job = [network, ip, port, peers, peer_count] {
      return lookup_process(network, ip, port, std::span(peers.data(), peer_count));
    };
    auto lookup = spawn_blocking(std::move(job));
    info = co_await std::move(lookup);
  } catch (const std::exception& e) {
    // The lookup is an optimisation of routing: its failure (or a cancelled
    // wait) leaves the connection without process information.
    VESK_WARN(kLookupTarget, "process lookup task failed: {}", e.what());
    co_return std::nullopt;
  }
  if (!info) co_return std::nullopt;
  co_return enrich_process_info(metadata, *info);
}

Metadata enrich_process_info(const Metadata& metadata, const ProcessInfo& info) {
  Metadata out = metadata;
  out.process = info.name;
  out.processPath = info.path;
  if (!out.uid) out.uid = info.uid;
  VESK_LOG_FIELDS(log::Level::Trace, kLookupTarget, "match_engine: enriched metadata with process info",
                  {"process", info.name}, {"path", info.path},
                  {"uid", info.uid ? std::to_string(*info.uid) : std::string("none")});
  return out;
}

}  // namespace vesk::common
