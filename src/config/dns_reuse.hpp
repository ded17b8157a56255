// Whether a changed configuration may keep the running DNS resolver (its
// cache, its fake-IP mappings and its upstream connections): the reload, the
// edits and the refreshers rebuild it only when what it is built from
// changed.
#pragma once

#include "config/raw_config.hpp"

namespace vesk::config {

// dns_references_proxies: the "dns" section reaches something the outbound
// rebuild replaces: a nameserver list entry or a "nameserver-policy" value
// names an outbound after "#", or a policy key expands to a "rule-set:"
// pattern.
bool dns_references_proxies(const RawConfig& raw);

// dns_config_equal: "dns", "hosts", "ipv6" and "geodata" are equal and, when
// either side's DNS references outbounds or rule sets, so are "proxies",
// "proxy-groups" and "rule-providers".
bool dns_config_equal(const RawConfig& a, const RawConfig& b);

}  // namespace vesk::config
