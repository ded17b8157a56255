// What the resolver answers besides address lists: one address of one family
// for the local DNS server, whether a name is exempt from fake IPs, whole
// messages forwarded to an upstream list, and the name behind an address.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/ip_addr.hpp"
#include "common/outbound/dial_context.hpp"
#include "dns/client_error.hpp"
#include "dns/message.hpp"
#include "dns/resolver.hpp"

namespace vesk::dns {

// ServerAnswer: the answer to one A or AAAA question. Address carries one
// address of the asked family and its remaining TTL; Forward (only from the
// server's local answers) carries the name still to resolve.
struct ServerAnswer {
  enum class Kind : std::uint8_t { Address, NoData, NxDomain, Unavailable, Forward };
  Kind kind = Kind::Unavailable;
  common::IpAddr address{};
  std::chrono::nanoseconds ttl{0};
  std::string forward_name;

  static ServerAnswer with_address(const common::IpAddr& ip, std::chrono::nanoseconds ttl) {
    return {Kind::Address, ip, ttl, {}};
  }
  static ServerAnswer of(Kind k) { return {k, {}, {}, {}}; }
  static ServerAnswer forward(std::string name) { return {Kind::Forward, {}, {}, std::move(name)}; }
};

// cached_answer_for_server: the fresh cache part of `family` (exactly IPv4
// or IPv6) for `host`: its first address with the time left, NoData or
// NxDomain. None when the part is not fresh. Never waits.
std::optional<ServerAnswer> cached_answer_for_server(const Resolver& resolver, std::string_view host,
                                                     QueryFamilies family);

// resolve_for_server answers an A or AAAA question (any other type is
// Unavailable): the fresh cache part, else one de-duplicated upstream lookup
// of that family alone, else the cache once more, else Unavailable. Hosts,
// the IPv6 switch and fake-IP stripping are the caller's concern.
boost::asio::awaitable<ServerAnswer> resolve_for_server(ResolverPtr resolver, common::DialContext& ctx,
                                                        std::string host, RecordType kind);

// skips_fake_ip: `host` gets real answers, not a fake address. False without
// a filter or with one that accepted no pattern; otherwise whether the
// filter matches differs from whether it is a whitelist.
bool skips_fake_ip(const Resolver& resolver, std::string_view host);

// ForwardResult: the upstream's response, its error, or none when there was
// no upstream to ask.
using ForwardResult = std::optional<std::expected<Message, DnsClientError>>;

// forward_message sends `query` as it is to every upstream of the list, each
// exchange bounded by its upstream's time-out (Timeout on expiry). One
// upstream: its outcome. Two: both run to their end; the one that completed
// first gives the result if it succeeded, else the other does. Three or
// more: the first response wins and the rest are dropped; when all fail, the
// error of the last to fail. Cancellation throws operation_aborted.
boost::asio::awaitable<ForwardResult> forward_message(UpstreamList upstreams, Message query,
                                                      common::DialContext& ctx);

// query_upstream_group: the exchanges of forward_message, where the first
// successful response wins for any number of upstreams (the remaining
// exchanges are dropped); when all fail, the error of the last to fail;
// none at once for an empty list.
boost::asio::awaitable<ForwardResult> query_upstream_group(UpstreamList upstreams, Message query,
                                                           common::DialContext& ctx);

// forward_to_fallback: forward_message over the fallback list; none at once
// without one.
boost::asio::awaitable<ForwardResult> forward_to_fallback(ResolverPtr resolver, Message query,
                                                          common::DialContext& ctx);

// reverse_lookup: the host a fake-IP pool (IPv4, then IPv6) gave `address`,
// else the name that last resolved to it while that entry lives.
std::optional<std::string> reverse_lookup(const Resolver& resolver, const common::IpAddr& address);

}  // namespace vesk::dns
