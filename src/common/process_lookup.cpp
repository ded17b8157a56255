#include "common/process_lookup.hpp"

#include <array>
#include <cstring>
#include <exception>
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
  auto protocol = network == Network::Tcp ? platform::SockProtocol::Tcp : platform::SockProtocol::Udp;
  auto owned = find_row(protocol, source_ip, source_port, /*mapped=*/false);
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
  std::optional<ProcessInfo> info;
  try {
    auto job = [network, ip, port] { return lookup_process(network, ip, port); };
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
