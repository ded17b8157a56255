#include "api/dns_query_routes.hpp"

#include <array>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "api/api_error.hpp"
#include "api/extract.hpp"
#include "api/json_text.hpp"
#include "common/ascii_case.hpp"
#include "dns/exchange.hpp"
#include "dns/fallback_filter.hpp"
#include "dns/hosts.hpp"
#include "dns/resolver.hpp"
#include "dns/resolver_answers.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

// Every A and AAAA record of the answer carries this TTL, whatever the
// cache holds.
constexpr std::uint32_t kAddressAnswerTtl = 60;
constexpr std::uint16_t kQclassIn = 1;

struct QueryTypeName {
  std::string_view name;
  std::uint16_t value;
};
constexpr std::array<QueryTypeName, 36> kQueryTypes{{
    {"A", 1},         {"AAAA", 28},      {"ANAME", 65305}, {"AXFR", 252},       {"CAA", 257},
    {"CDNSKEY", 60},  {"CERT", 37},      {"CDS", 59},      {"CNAME", 5},        {"CSYNC", 62},
    {"DNSKEY", 48},   {"DS", 43},        {"HINFO", 13},    {"HTTPS", 65},       {"KEY", 25},
    {"MX", 15},       {"NAPTR", 35},     {"NSEC", 47},     {"NSEC3", 50},       {"NSEC3PARAM", 51},
    {"NS", 2},        {"NULL", 10},      {"OPENPGPKEY", 61}, {"PTR", 12},       {"RRSIG", 46},
    {"SIG", 24},      {"SMIMEA", 53},    {"SOA", 6},       {"SRV", 33},         {"SSHFP", 44},
    {"SVCB", 64},     {"TLSA", 52},      {"TXT", 16},      {"TSIG", 250},       {"ANY", 255},
    {"*", 255},
}};

bool dns_section_enabled(const config::EditableRawConfig& stored) {
  std::shared_lock lock(stored.mutex);
  return stored.raw.dns && stored.raw.dns->enable.value_or(false);
}

// The owner, in the fully qualified form of the record data.
std::string owner_text(const dns::Name& name) { return name.is_root() ? "." : name.to_string() + "."; }

// empty_lookup_status: the response code for a lookup that found no address
// of the asked family (IPv4 when `v4`), read from what the lookup left in
// the cache under the name it asked (the end of a hosts alias): NXDOMAIN
// for a name that does not exist, NOERROR for a name without such
// addresses, SERVFAIL when the family's answer failed (failures are never
// cached). A family the resolver does not ask (IPv6 while it is off) is
// judged by the other one.
dns::Rcode empty_lookup_status(const dns::Resolver& resolver, std::string_view name, bool v4) {
  std::string asked_name(name);
  if (resolver.use_hosts() && resolver.hosts())
    if (auto alias = dns::resolve_hosts(*resolver.hosts(), name); std::holds_alternative<std::string>(alias))
      asked_name = std::get<std::string>(std::move(alias));
  const auto read = resolver.cache().get_fresh(asked_name);
  if (!read) return dns::Rcode::ServFail;
  const auto& asked = v4 ? read->ipv4 : read->ipv6;
  const auto& other = v4 ? read->ipv6 : read->ipv4;
  const auto& judged = asked || v4 || resolver.ipv6() ? asked : other;
  if (!judged) return dns::Rcode::ServFail;
  return judged->kind == dns::CachedFamily::Kind::NxDomain ? dns::Rcode::NXDomain : dns::Rcode::NoError;
}

// lookup_addresses fills `answer` (owned by the awaiting caller).
asio::awaitable<void> lookup_addresses(dns::ResolverPtr resolver, std::string name, dns::RecordType type,
                                       DnsQueryAnswer& answer) {
  const bool v4 = type == dns::RecordType::A;
  if (!resolver) {
    answer.status = static_cast<std::uint16_t>(dns::Rcode::ServFail);
    co_return;
  }
  common::DialContext ctx;
  auto op = resolver->lookup(ctx, name);
  auto found = co_await std::move(op);
  if (!found) {
    answer.status = static_cast<std::uint16_t>(dns::Rcode::ServFail);
    co_return;
  }
  for (const common::IpAddr& address : *found)
    if (address.is_v4() == v4)
      answer.answer.push_back({kAddressAnswerTtl, address.to_string(), name, static_cast<std::uint16_t>(type)});
  // Addresses of the other family only: the name exists.
  if (found->empty()) answer.status = static_cast<std::uint16_t>(empty_lookup_status(*resolver, name, v4));
}

// upstream_groups: as the resolver routes the name: the fallback list alone
// for a name on the fallback filter's domain list, else the policy list (if
// one serves the name), the main list and the fallback list, in this order.
std::vector<dns::UpstreamList> upstream_groups(const dns::Resolver& resolver, std::string_view name) {
  const dns::UpstreamList* fallback = resolver.fallback_upstreams();
  const dns::UpstreamList no_fallback;
  const dns::UpstreamList& fallback_list = fallback ? *fallback : no_fallback;
  if (const dns::FallbackFilter* filter = resolver.fallback_filter())
    if (dns::matches_fallback_domain(*filter, name)) return {fallback_list};
  std::vector<dns::UpstreamList> groups;
  if (const dns::NameserverPolicy* policy = resolver.nameserver_policy())
    if (const dns::UpstreamList* list = dns::nameserver_policy_match(*policy, name)) groups.push_back(*list);
  groups.push_back(resolver.main_upstreams());
  groups.push_back(fallback_list);
  return groups;
}

// query_record_type: the first group's response that arrives; none when
// every group failed.
asio::awaitable<std::optional<dns::Message>> query_record_type(dns::ResolverPtr resolver, std::string name,
                                                               dns::RecordType type) {
  if (!resolver) co_return std::nullopt;
  auto qname = dns::Name::parse(name);
  if (!qname) co_return std::nullopt;
  const dns::Message query = dns::query_message(dns::Query{std::move(*qname), type, dns::RecordClass::IN});
  common::DialContext ctx;
  std::vector<dns::UpstreamList> groups = upstream_groups(*resolver, name);
  for (dns::UpstreamList& group : groups) {
    auto op = dns::query_upstream_group(std::move(group), query, ctx);
    dns::ForwardResult result = co_await std::move(op);
    if (result && *result) co_return std::move(**result);
  }
  co_return std::nullopt;
}

void append_dns_key(std::string& out, std::string_view key) {
  if (out.back() != '{') out.push_back(',');
  append_json_string(out, key);
  out.push_back(':');
}

void append_dns_bool(std::string& out, std::string_view key, bool value) {
  append_dns_key(out, key);
  out += value ? "true" : "false";
}

void append_dns_section(std::string& out, std::string_view key, const std::vector<DnsJsonRecord>& records) {
  if (records.empty()) return;
  append_dns_key(out, key);
  out.push_back('[');
  for (const DnsJsonRecord& r : records) {
    if (out.back() != '[') out.push_back(',');
    out += "{\"TTL\":";
    append_json_uint(out, r.ttl);
    out += ",\"data\":";
    append_json_string(out, r.data);
    out += ",\"name\":";
    append_json_string(out, r.name);
    out += ",\"type\":";
    append_json_uint(out, r.type);
    out.push_back('}');
  }
  out.push_back(']');
}

}  // namespace

std::optional<dns::RecordType> parse_query_type(std::string_view text) {
  for (const QueryTypeName& t : kQueryTypes)
    if (common::equals_ignore_ascii_case(text, t.name)) return static_cast<dns::RecordType>(t.value);
  return std::nullopt;
}

DnsJsonRecord json_record(const dns::Record& record) {
  return {record.ttl, dns::record_data_text(record), owner_text(record.name),
          static_cast<std::uint16_t>(record.rtype)};
}

void fill_from_response(DnsQueryAnswer& answer, const dns::Message& response) {
  answer.status = static_cast<std::uint16_t>(response.rcode());
  answer.tc = response.header.tc;
  answer.rd = response.header.rd;
  answer.ra = response.header.ra;
  answer.ad = response.header.ad;
  answer.cd = response.header.cd;
  const auto take = [](std::vector<DnsJsonRecord>& into, const std::vector<dns::Record>& records) {
    for (const dns::Record& r : records) into.push_back(json_record(r));
  };
  take(answer.answer, response.answers);
  take(answer.authority, response.authorities);
  take(answer.additional, response.additionals);
}

void write_dns_query_answer(std::string& out, const DnsQueryAnswer& answer) {
  out.push_back('{');
  append_dns_bool(out, "AD", answer.ad);
  append_dns_section(out, "Additional", answer.additional);
  append_dns_section(out, "Answer", answer.answer);
  append_dns_section(out, "Authority", answer.authority);
  append_dns_bool(out, "CD", answer.cd);
  append_dns_key(out, "Question");
  out += "[{\"Name\":";
  append_json_string(out, answer.question_name);
  out += ",\"Qclass\":";
  append_json_uint(out, kQclassIn);
  out += ",\"Qtype\":";
  append_json_uint(out, answer.question_type);
  out += "}]";
  append_dns_bool(out, "RA", answer.ra);
  append_dns_bool(out, "RD", answer.rd);
  append_dns_key(out, "Status");
  append_json_uint(out, answer.status);
  append_dns_bool(out, "TC", answer.tc);
  out.push_back('}');
}

asio::awaitable<ApiResponse> dns_query(ApiState& state, ApiRequest& request, const PathParams&) {
  auto params = query<DnsQueryParams>(request, field("name", &DnsQueryParams::name),
                                      field("type", &DnsQueryParams::type));
  if (!params) co_return rejection_response(params.error());
  if (!state.raw_config || !dns_section_enabled(*state.raw_config))
    co_return api_error_response(500, kDnsSectionDisabled);
  const auto type = parse_query_type(params->type.value_or("A"));
  if (!type) co_return api_error_response(400, kInvalidQueryType);

  DnsQueryAnswer answer;
  answer.question_name = params->name;
  answer.question_type = static_cast<std::uint16_t>(*type);
  dns::ResolverPtr resolver = state.current_resolver();
  if (*type == dns::RecordType::A || *type == dns::RecordType::AAAA) {
    auto op = lookup_addresses(std::move(resolver), params->name, *type, answer);
    co_await std::move(op);
  } else {
    auto op = query_record_type(std::move(resolver), params->name, *type);
    auto response = co_await std::move(op);
    if (!response) co_return api_error_response(500, kDnsQueryFailed);
    fill_from_response(answer, *response);
  }
  std::string body;
  write_dns_query_answer(body, answer);
  co_return json_response(std::move(body));
}

}  // namespace vesk::api
