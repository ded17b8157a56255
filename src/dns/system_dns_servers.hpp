// The operating system's DNS servers, which bootstrap host-named nameservers
// when no default-nameserver is configured: the "nameserver" lines of
// resolv.conf, without our own DNS listener, or the built-in pair.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/ip_addr.hpp"

namespace vesk::dns {

// kResolvConfPath: where the system resolver's settings live; a setting that
// tests replace with a fixture.
inline constexpr std::string_view kResolvConfPath = "/etc/resolv.conf";

// parse_resolv_conf: the addresses of the "nameserver" lines, in file order.
// Comments ("#" or ";" to the end of a line) are cut; a line whose address
// does not read (such as a scoped "fe80::1%eth0") is skipped.
std::vector<common::IpAddr> parse_resolv_conf(std::string_view text);

// usable_system_servers: each listed address at port 53, leaving out our own
// DNS listener (`own_listen`; an unspecified listen address stands for every
// loopback address of its family), so a bootstrap never asks itself. The
// built-in pair when nothing is left.
std::vector<common::SocketAddr> usable_system_servers(std::span<const common::IpAddr> listed,
                                                      const std::optional<common::SocketAddr>& own_listen);

// read_system_dns_servers: usable_system_servers of the file at `path`; an
// unreadable file lists nothing. Blocking: run it on the blocking pool.
std::vector<common::SocketAddr> read_system_dns_servers(const std::filesystem::path& path,
                                                        const std::optional<common::SocketAddr>& own_listen);

}  // namespace vesk::dns
