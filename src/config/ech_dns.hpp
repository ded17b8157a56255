// ECH configuration lookup: proxy entries that enable ECH without giving its
// configuration get it from the DNS HTTPS record of their server name before
// they are parsed. The lookup has its own fixed upstream list (two UDP
// resolvers, then one DoH endpoint at two addresses), separate from the
// configured DNS section: no proxy, no hosts, no cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/ip_addr.hpp"
#include "config/yaml/value.hpp"
#include "dns/message.hpp"
#include "dns/upstream_client.hpp"

namespace vesk::config {

inline constexpr std::string_view kEchDnsLogTarget = "vesk_config::ech_dns";
// Every upstream of the lookup gets this long to answer.
inline constexpr std::chrono::seconds kEchLookupTimeout{5};
inline constexpr std::string_view kEchDohPath = "/dns-query";
// The SvcParam key of the ECH configuration list (RFC 9460).
inline constexpr std::uint16_t kSvcParamEch = 5;

// EchLookupSettings: where the lookup asks, in order: each UDP resolver,
// then the DoH endpoint at each of its addresses. Production uses the
// public defaults; tests point every address at loopback peers.
struct EchLookupSettings {
  std::vector<common::SocketAddr> udp_resolvers{{common::IpAddr::v4({1, 1, 1, 1}), 53},
                                                {common::IpAddr::v4({8, 8, 8, 8}), 53}};
  std::vector<common::SocketAddr> doh_servers{{common::IpAddr::v4({1, 1, 1, 1}), 443},
                                              {common::IpAddr::v4({1, 0, 0, 1}), 443}};
  std::string doh_host = "cloudflare-dns.com";
  std::chrono::milliseconds timeout = kEchLookupTimeout;
};

// The process-wide settings that preresolve_ech uses unless given its own;
// set_ech_lookup_settings replaces them (tests only).
EchLookupSettings ech_lookup_settings();
void set_ech_lookup_settings(EchLookupSettings settings);

// ech_needs_lookup: `ech_opts` is a mapping whose "enable" is the boolean
// true and whose "config" is absent or not a string.
bool ech_needs_lookup(const yaml::Value* ech_opts) noexcept;

// check_ech_opts: every entry without a string "server" that needs a
// lookup and has no string "query-server-name" is reported: strict, as the
// error at once; lenient, as the warning "{}; skipping ECH".
std::expected<void, std::string> check_ech_opts(const std::vector<yaml::Value>& entries, bool strict);

// ech_dns_upstreams: one UDP client per address, time-out `timeout`.
std::vector<dns::UpstreamClientPtr> ech_dns_upstreams(std::span<const common::SocketAddr> servers,
                                                      std::chrono::milliseconds timeout = kEchLookupTimeout);

// ech_config_in_answer: the value of the first non-empty SvcParam key 5 in
// the answer's HTTPS records, in record order; none when there is none.
// Records whose data does not parse are passed over.
std::optional<std::vector<std::uint8_t>> ech_config_in_answer(const dns::Message& answer);

// lookup_ech_config: the ECH configuration list of `name`'s HTTPS record.
// The first upstream that answers ends the search, with or without key 5.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> lookup_ech_config(
    std::string name, EchLookupSettings settings);

// preresolve_ech: check_ech_opts, then (unless the process only tests its
// configuration) one lookup per entry that needs one, strictly one after
// another, writing the Base64 list into "ech-opts"."config". A failed
// lookup only warns; only check_ech_opts' strict error fails the call.
boost::asio::awaitable<std::expected<void, std::string>> preresolve_ech(std::vector<yaml::Value>& entries,
                                                                        bool strict);
boost::asio::awaitable<std::expected<void, std::string>> preresolve_ech(std::vector<yaml::Value>& entries,
                                                                        bool strict, EchLookupSettings settings);

}  // namespace vesk::config
