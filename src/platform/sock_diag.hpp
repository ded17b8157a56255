// The kernel's socket table, read through a NETLINK_SOCK_DIAG dump: which
// socket (inode) and which user owns a local TCP or UDP endpoint.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace vesk::platform {

enum class SockProtocol : std::uint8_t { Tcp, Udp };

// One socket of the table. `local_addr` holds 4 bytes for AF_INET (the rest
// zero) and 16 for AF_INET6, in network order; the port is in host order.
struct SockDiagRow {
  std::array<std::uint8_t, 16> local_addr{};
  std::uint16_t local_port = 0;
  std::uint32_t inode = 0;
  std::uint32_t uid = 0;
  // An AF_INET6 socket that refuses IPv4 (IPV6_V6ONLY); false for AF_INET.
  bool v6only = false;
};

// A dump the kernel marks interrupted (the table changed under it) is read
// again; this many attempts in all.
inline constexpr int kSockDiagAttempts = 3;

// sock_diag_dump returns every socket of `family` (AF_INET or AF_INET6) and
// `protocol` whose local port is `local_port`, in the kernel's order. Sockets
// without an owner (TCP time-wait and embryonic connections) are left out, and
// so are TCP sockets that are bound but neither connect nor listen.
// Fails with an errno value: the socket or request failed, or every attempt
// was interrupted (EINTR). Blocking; the netlink socket belongs to the call
// and lives in the calling thread's network namespace.
std::expected<std::vector<SockDiagRow>, int> sock_diag_dump(SockProtocol protocol, int family,
                                                            std::uint16_t local_port);

// An address (4 bytes for AF_INET, the rest zero; 16 for AF_INET6, network
// order) and a port in host order.
struct SockDiagEndpoint {
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
};

// sock_diag_find_tcp asks the kernel for the one TCP connection of `family`
// from `local` to `peer`: a lookup in the connection table instead of a walk
// of all of it. Nothing when there is none, or when the endpoint is only a
// listener's or the connection has no owner (time-wait). Fails with an errno
// value. Blocking; the calling thread's network namespace.
std::expected<std::optional<SockDiagRow>, int> sock_diag_find_tcp(int family, const SockDiagEndpoint& local,
                                                                  const SockDiagEndpoint& peer);

}  // namespace vesk::platform
