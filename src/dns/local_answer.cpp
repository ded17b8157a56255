/*
 * Answers DNS queries from what the resolver already holds and builds the reply packets.
 * answer_locally screens the header and question, then passes A and AAAA queries to
 * answer_address_query, which returns either a finished packet or the name to resolve; a name
 * becomes NotLocal. The sources are tried in a fixed order, hosts, fake-IP pool, cache, and the
 * first that settles the query ends the search.
 */
#include "dns/local_answer.hpp"

#include "common/log.hpp"
#include "common/log/escape.hpp"

namespace vesk::dns {
namespace {

using common::IpAddr;
using LocalAnswerKind = ServerAnswer::Kind;

constexpr std::string_view kLocalAnswerTarget = "vesk_dns::server";

// The result points into addrs, so it is valid only as long as that vector; null means no address
// of the family.
const IpAddr* first_of_family(const std::vector<IpAddr>& addrs, bool v4) {
  for (const IpAddr& a : addrs)
    if (a.is_v4() == v4) return &a;
  return nullptr;
}

// local_answer: the steps shared by A (v4) and AAAA.
ServerAnswer answer_family_locally(const Resolver& resolver, std::string_view name, bool v4) {
  if (resolver.use_hosts() && resolver.hosts()) {
    HostsAnswer h = resolve_hosts(*resolver.hosts(), name);
    if (const auto* addrs = std::get_if<std::vector<IpAddr>>(&h)) {
      if (const IpAddr* a = first_of_family(*addrs, v4))
        return ServerAnswer::with_address(*a, std::chrono::seconds(kHostsAnswerTtl));
      // A name listed with only IPv4 addresses answers AAAA with NoData, so the hosts entry also
      // keeps the other family from being asked upstream.
      return ServerAnswer::of(LocalAnswerKind::NoData);
    }
    // The alias chain left the table, so its last name is forwarded at once, without trying the
    // fake-IP pool or the cache.
    if (auto* alias = std::get_if<std::string>(&h)) return ServerAnswer::forward(std::move(*alias));
  }
  if (resolver.enhanced_mode() == kEnhancedModeFakeIp && !skips_fake_ip(resolver, name)) {
    const FakeIpPoolPtr& pool = v4 ? resolver.ipv4_pool() : resolver.ipv6_pool();
    if (pool) return ServerAnswer::with_address(pool->allocate_fake_ip(name), resolver.fake_ip_ttl());
    // Without an IPv6 pool such names are answered over IPv4 only.
    if (!v4 && resolver.ipv4_pool()) return ServerAnswer::of(LocalAnswerKind::NoData);
  }
  if (auto cached = cached_answer_for_server(resolver, name, v4 ? QueryFamilies::ipv4() : QueryFamilies::ipv6()))
    return std::move(*cached);
  return ServerAnswer::forward(std::string(name));
}

}  // namespace

std::optional<std::vector<IpAddr>> hosts_answer(const Resolver& resolver, std::string_view name) {
  if (!resolver.use_hosts() || !resolver.hosts()) return std::nullopt;
  HostsAnswer h = resolve_hosts(*resolver.hosts(), name);
  if (auto* addrs = std::get_if<std::vector<IpAddr>>(&h)) return std::move(*addrs);
  // An alias that ends outside the table also counts as no answer here; answer_family_locally
  // walks the chain again and forwards its last name.
  return std::nullopt;
}

ServerAnswer local_answer_a(const Resolver& resolver, std::string_view name) {
  return answer_family_locally(resolver, name, /*v4=*/true);
}

ServerAnswer local_answer_aaaa(const Resolver& resolver, std::string_view name) {
  // Checked before hosts, unlike in answer_address_query, so a direct call with IPv6 off gives
  // NoData even for a name that hosts lists.
  if (!resolver.ipv6()) return ServerAnswer::of(LocalAnswerKind::NoData);
  return answer_family_locally(resolver, name, /*v4=*/false);
}

std::vector<std::uint8_t> reply_for(std::span<const std::uint8_t> packet, std::size_t question_len,
                                    const ServerAnswer& answer) {
  switch (answer.kind) {
    case LocalAnswerKind::Address:
      return build_answer(packet, question_len, answer.address, answer_ttl_seconds(answer.ttl));
    case LocalAnswerKind::NoData:
      return build_nodata(packet, question_len);
    case LocalAnswerKind::NxDomain:
      return build_nxdomain(packet, question_len);
    case LocalAnswerKind::Unavailable:
    case LocalAnswerKind::Forward:
      break;
  }
  // Unavailable and Forward both end as SERVFAIL, so a caller has to deal with Forward before
  // coming here.
  return build_servfail(packet, question_len);
}

AddressReply answer_address_query(std::span<const std::uint8_t> packet, const ParsedQuestion& q,
                                  const Resolver& resolver) {
  const bool v4 = q.qtype == kQtypeA;
  // Hosts come before the IPv6 switch, so a listed IPv6 address is served even with IPv6 off.
  if (auto addrs = hosts_answer(resolver, q.name)) {
    if (const IpAddr* a = first_of_family(*addrs, v4)) return build_answer(packet, q.length, *a, kHostsAnswerTtl);
    return build_nodata(packet, q.length);
  }
  if (!v4 && !resolver.ipv6()) return build_nodata(packet, q.length);
  ServerAnswer answer = v4 ? local_answer_a(resolver, q.name) : local_answer_aaaa(resolver, q.name);
  if (answer.kind == LocalAnswerKind::Forward) return std::move(answer.forward_name);
  return reply_for(packet, q.length, answer);
}

LocalOutcome answer_locally(std::span<const std::uint8_t> packet, const Resolver& resolver) {
  const auto head = read_packet_head(packet);
  // A packet that is itself a response gets no reply, which keeps two servers from answering each
  // other in a loop.
  if (!head || head->is_response()) return {};
  if (head->has_opcode()) return {LocalOutcome::Kind::Reply, build_notimp(packet)};
  if (head->qdcount == 0) return {};
  if (head->qdcount != 1) return {LocalOutcome::Kind::Reply, build_formerr(packet)};
  // Relies on read_packet_head having accepted the packet, as subspan needs at least kDnsHeaderLen
  // bytes.
  auto q = parse_question(packet.subspan(kDnsHeaderLen));
  if (!q) {
    VESK_DEBUG(kLocalAnswerTarget, "DNS query: malformed question section — dropped");
    return {};
  }
  // The class is tested before the type, so a query outside class IN gets NOTIMP whatever its type
  // and is not handed on.
  if (question_class(packet, q->length) != kQclassIn) return {LocalOutcome::Kind::Reply, build_notimp(packet)};
  if (q->qtype != kQtypeA && q->qtype != kQtypeAaaa) return {LocalOutcome::Kind::NotLocal, {}};

  AddressReply r = answer_address_query(packet, *q, resolver);
  auto* reply = std::get_if<std::vector<std::uint8_t>>(&r);
  // The variant holds a name to resolve; it is dropped here, as NotLocal carries no data.
  if (reply == nullptr) return {LocalOutcome::Kind::NotLocal, {}};
  VESK_DEBUG(kLocalAnswerTarget, "DNS query: id={:#06x} domain={} qtype={} answered locally", head->id,
             common::log::escape_for_log(q->name), q->qtype);
  return {LocalOutcome::Kind::Reply, std::move(*reply)};
}

}  // namespace vesk::dns
