// The health checks of the proxy groups, as the group health-check loop
// takes them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "config/outbound/proxy_group_parse.hpp"
#include "config/raw_sections.hpp"
#include "tunnel/health_check.hpp"

namespace vesk::config {

// A group without "interval" is checked this often (seconds).
inline constexpr std::uint64_t kDefaultHealthCheckInterval = 300;

// group_health_check_spec: the spec of one group, or none. Only the types
// "fallback", "url-test" and "load-balance" (exact bytes) have one; an
// "interval" of 0 gives none. The URL is the group's "url", else
// `default_url` (the built-in test URL unless a test gives its own).
std::optional<tunnel::GroupHealthCheckSpec> group_health_check_spec(
    const RawProxyGroup& group, std::string_view default_url = default_test_url());

// group_health_check_specs: the specs of "proxy-groups" in order. A group
// whose name came earlier replaces that earlier definition in its position,
// so the later definition decides, also when it yields no spec.
std::vector<tunnel::GroupHealthCheckSpec> group_health_check_specs(
    const std::vector<RawProxyGroup>& groups, std::string_view default_url = default_test_url());

}  // namespace vesk::config
