// ProxyInfo: the control API's description of one outbound (plain proxy,
// built-in or group), read from its OutboundProxy operations, and the
// envelope of the list answers, ProxiesResponse. Written straight into the
// response text: keys in the order below, optional ones left out (never
// null), texts with bytes that are not UTF-8 replaced.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/outbound/dialer_registry.hpp"
#include "common/outbound/outbound.hpp"

namespace vesk::api {

// DelayHistory: {"time": RFC 3339 in UTC with "Z", "delay": milliseconds,
// 0 for a failed probe}.
struct DelayHistory {
  std::chrono::system_clock::time_point time;
  std::uint16_t delay = 0;
};

struct ProxyInfo {
  std::string name;
  std::string type;  // the AdapterType's display name
  bool alive = false;
  std::vector<DelayHistory> history;  // oldest first
  bool udp = false;
  std::optional<std::vector<std::string>> all;  // groups only
  std::optional<std::string> now;
  std::optional<std::string> fixed;  // pinned member of a url-test or fallback group
  std::optional<std::string> test_url;
  std::optional<std::string> expected_status;
  std::optional<std::uint16_t> delay;  // absent when the last delay is 0
};

// build_proxy_info reads `proxy` one operation at a time (each under the
// outbound's own locks): members, current member, then the debug event
// "building ProxyInfo" (target vesk_api::routes), last delay, name, type,
// alive, history, UDP, pinned member, test URL, expected status.
ProxyInfo build_proxy_info(const common::OutboundProxyPtr& proxy);

// format_delay_time: "2024-05-06T07:08:09Z", with the fraction of a second
// only when it is not zero, without trailing zeros ("...09.12Z").
std::string format_delay_time(std::chrono::system_clock::time_point time);

// write_proxy_info appends the JSON object of `info`.
void write_proxy_info(std::string& out, const ProxyInfo& info);

// write_proxies_response appends {"proxies": {name: ProxyInfo, ...}} for
// every entry of `registry` under its registry name, or, with `groups_only`,
// for those with a member list.
void write_proxies_response(std::string& out, const common::OutboundRegistry& registry, bool groups_only);

}  // namespace vesk::api
