// The nameserver lists of the "dns" section: reading them, picking the
// entries that can bootstrap policy host names, and spotting proxy-server
// nameservers whose detour proxy is itself reached by host name.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/outbound/dialer_registry.hpp"
#include "config/config_error.hpp"
#include "dns/nameserver.hpp"
#include "dns/nameserver_policy.hpp"

namespace vesk::config {

// parse_nameserver_list reads every text in order; the first one that does
// not read fails the whole list with "failed to parse nameserver '{}': {}".
ConfigResult<std::vector<dns::NameserverEntry>> parse_nameserver_list(std::span<const std::string> texts);

// direct_ip_nameserver_clients: one client per entry without a proxy tag,
// without a host-named server and not of the rcode kind, in entry order.
dns::UpstreamList direct_ip_nameserver_clients(std::span<const dns::NameserverEntry> entries);

// hostname_detour_nameservers: (entry text, proxy name) of each tagged entry
// whose proxy is in `registry` and has a server address that is empty or not
// an IP address (with or without a port, IPv6 in brackets or not).
std::vector<std::pair<std::string, std::string>> hostname_detour_nameservers(
    std::span<const dns::NameserverEntry> entries, const common::OutboundRegistry& registry);

}  // namespace vesk::config
