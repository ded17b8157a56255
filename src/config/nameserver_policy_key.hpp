// The expansion of one "nameserver-policy" key into its patterns, shared by
// the policy build and the checks that decide which databases and rule
// providers a configuration needs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::config {

// parse_nameserver_policy_key trims the key (Unicode white space) and
// splits it at ",": items trimmed, empty ones dropped. A key beginning with
// "geosite:" or "rule-set:" in any ASCII case gives that prefix, in lower
// case, in front of every item of the rest ("geosite:cn, private" gives
// "geosite:cn" and "geosite:private"); other keys give their items as they
// are. A blank key gives nothing.
std::vector<std::string> parse_nameserver_policy_key(std::string_view key);

}  // namespace vesk::config
