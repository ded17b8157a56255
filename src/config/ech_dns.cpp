/*
 * Completes proxy entries in place with ECH configurations fetched over DNS. preresolve_ech
 * validates the entries, then takes them one by one: it picks a query name, has lookup_ech_config
 * ask the upstreams in turn, and stores the Base64 result under "config". An entry filled this way
 * no longer satisfies ech_needs_lookup, so a second pass skips it. The process-wide settings sit
 * behind a mutex and are copied out at the start, so replacing them does not affect a run in
 * progress.
 */
#include "config/ech_dns.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/async/timeout.hpp"
#include "common/bytes/base64.hpp"
#include "common/log.hpp"
#include "common/outbound/dial_context.hpp"
#include "config/test_mode.hpp"
#include "dns/exchange.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::config {
namespace {

namespace asio = boost::asio;
using common::log::Level;

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}
// Returns a bare reference, so callers must hold settings_mutex while they use it.
// ech_lookup_settings copies the value out before it lets go of the lock.
EchLookupSettings& settings_slot() {
  static EchLookupSettings s;
  return s;
}

// Gives null for a value that is no mapping, a missing key or a value that is not a string. The
// pointer leads into the map and is good only until that part of it changes.
const std::string* string_at(const yaml::Value& map, std::string_view key) {
  const yaml::Value* v = map.is_mapping() ? map.find(key) : nullptr;
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// The cast removes just the const that std::as_const added, since map itself is mutable. Unlike
// string_at this does not test for a mapping, so callers must have done so.
yaml::Value* find_mut(yaml::Value& map, std::string_view key) {
  return const_cast<yaml::Value*>(std::as_const(map).find(key));
}

std::string entry_name(const yaml::Value& entry) {
  const std::string* n = string_at(entry, "name");
  return n ? *n : std::string("<unnamed>");
}

// set_config writes the Base64 list as "config", replacing a value of
// another kind in place.
void set_config(yaml::Value& ech_opts, std::string encoded) {
  if (yaml::Value* old = find_mut(ech_opts, "config")) {
    *old = yaml::Value::string(std::move(encoded));
    return;
  }
  ech_opts.entries().push_back(yaml::MapEntry{yaml::Value::string("config"), yaml::Value::string(std::move(encoded))});
}

using Exchanged = std::expected<dns::Message, dns::DnsClientError>;

// One query under the lookup's time-out; anything the exchange throws
// becomes its error.
asio::awaitable<Exchanged> ask(dns::UpstreamClientPtr client, dns::Query query, std::chrono::milliseconds limit) {
  common::DialContext ctx;
  try {
    auto op = common::with_timeout(limit, dns::exchange(std::move(client), std::move(query), ctx));
    auto r = co_await std::move(op);
    // An empty result means that the limit ran out. Returned as an error value, it lets
    // lookup_ech_config go on to the next upstream.
    if (!r) co_return std::unexpected(dns::DnsClientError::timeout(limit));
    co_return std::move(*r);
  } catch (const std::exception& e) {
    co_return std::unexpected(
        dns::DnsClientError::io(common::IoError(common::IoErrorKind::Other, e.what())));
  }
}

}  // namespace

EchLookupSettings ech_lookup_settings() {
  std::lock_guard lock(settings_mutex());
  return settings_slot();
}

void set_ech_lookup_settings(EchLookupSettings settings) {
  std::lock_guard lock(settings_mutex());
  settings_slot() = std::move(settings);
}

bool ech_needs_lookup(const yaml::Value* ech_opts) noexcept {
  if (!ech_opts || !ech_opts->is_mapping()) return false;
  const yaml::Value* enable = ech_opts->find("enable");
  if (!enable || !enable->is_bool() || !enable->as_bool()) return false;
  const yaml::Value* config = ech_opts->find("config");
  // Only the kind is tested, so an empty string counts as a given configuration and prevents the
  // lookup.
  return !config || !config->is_string();
}

std::expected<void, std::string> check_ech_opts(const std::vector<yaml::Value>& entries, bool strict) {
  for (const yaml::Value& entry : entries) {
    if (string_at(entry, "server")) continue;
    const yaml::Value* opts = entry.is_mapping() ? entry.find("ech-opts") : nullptr;
    // ech_needs_lookup is false for null, so opts is dereferenced only when it points to a
    // mapping.
    if (!ech_needs_lookup(opts) || string_at(*opts, "query-server-name")) continue;
    const std::string name = entry_name(entry);
    std::string text = fmt::format(
        "proxy '{}': ech-opts.enable=true with no `config:`, no `query-server-name:`, and no `server:` to fall back on",
        name);
    if (strict) return std::unexpected(std::move(text));
    VESK_LOG_FIELDS(Level::Warn, kEchDnsLogTarget, fmt::format("{}; skipping ECH", text), {"proxy", name});
  }
  return {};
}

std::vector<dns::UpstreamClientPtr> ech_dns_upstreams(std::span<const common::SocketAddr> servers,
                                                      std::chrono::milliseconds timeout) {
  std::vector<dns::UpstreamClientPtr> out;
  out.reserve(servers.size());
  for (const common::SocketAddr& s : servers)
    out.push_back(std::make_shared<dns::UpstreamClient>(dns::UdpUpstream{s}, timeout));
  return out;
}

std::optional<std::vector<std::uint8_t>> ech_config_in_answer(const dns::Message& answer) {
  for (const dns::Record& r : answer.answers) {
    if (r.rtype != dns::RecordType::HTTPS) continue;
    auto svcb = dns::parse_svcb(r.rdata);
    if (!svcb) continue;
    // An empty value under the key is passed over, so a later parameter or record can still supply
    // the configuration.
    for (const dns::SvcParam& p : svcb->params)
      if (p.key == kSvcParamEch && !p.value.empty()) return p.value;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> lookup_ech_config(
    std::string name, EchLookupSettings settings) {
  auto parsed = dns::Name::parse(name);
  if (!parsed) co_return std::unexpected(std::string("invalid query name"));
  std::vector<dns::UpstreamClientPtr> upstreams = ech_dns_upstreams(settings.udp_resolvers, settings.timeout);
  for (const common::SocketAddr& s : settings.doh_servers)
    upstreams.push_back(dns::doh_nameserver(s, settings.doh_host, std::string(kEchDohPath)));

  std::optional<dns::Message> answer;
  // This text survives only if both server lists are empty; otherwise the error of the last
  // upstream asked replaces it.
  std::string last_error = "no nameservers";
  // Upstreams are asked one at a time, each with the full time-out. With the default two UDP and
  // two DoH servers at 5 seconds, a name that nobody answers takes up to about 20 seconds.
  for (dns::UpstreamClientPtr& client : upstreams) {
    auto op = ask(std::move(client), dns::Query{*parsed, dns::RecordType::HTTPS}, settings.timeout);
    auto r = co_await std::move(op);
    if (r) {
      answer = std::move(*r);
      break;
    }
    last_error = r.error().display();
  }
  if (!answer)
    co_return std::unexpected(fmt::format("ech-dns: HTTPS lookup for {} failed via all nameservers (system + DoH {}): {}",
                                          name, settings.doh_host, last_error));
  auto config = ech_config_in_answer(*answer);
  if (!config)
    co_return std::unexpected(fmt::format("ech-dns: no ECH config (SvcParam key 5) in HTTPS record for {}", name));
  co_return std::move(*config);
}

asio::awaitable<std::expected<void, std::string>> preresolve_ech(std::vector<yaml::Value>& entries, bool strict) {
  auto op = preresolve_ech(entries, strict, ech_lookup_settings());
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, std::string>> preresolve_ech(std::vector<yaml::Value>& entries, bool strict,
                                                                 EchLookupSettings settings) {
  // Runs before the test-mode return, so testing a configuration still reports strict errors
  // without touching the network.
  if (auto checked = check_ech_opts(entries, strict); !checked) co_return checked;
  if (config_test_mode()) co_return std::expected<void, std::string>{};
  for (yaml::Value& entry : entries) {
    if (!entry.is_mapping()) continue;
    yaml::Value* opts = find_mut(entry, "ech-opts");
    if (!ech_needs_lookup(opts)) continue;
    const std::string* query = string_at(*opts, "query-server-name");
    if (!query) query = string_at(entry, "server");
    // Reached only in lenient mode, by entries that check_ech_opts has already warned about; they
    // stay as they are.
    if (!query) continue;
    const std::string name = entry_name(entry);
    // query may point into ech-opts, whose entry list set_config can grow. The copy keeps the name
    // valid for the log line after that.
    const std::string query_name = *query;
    auto op = lookup_ech_config(query_name, settings);
    auto found = co_await std::move(op);
    if (!found) {
      VESK_LOG_FIELDS(Level::Warn, kEchDnsLogTarget, "ech-opts: DNS lookup failed; continuing without ECH",
                      {"proxy", name}, {"query", query_name}, {"error", found.error()});
      // The entry keeps its ech-opts without a "config", and the remaining entries still get their
      // lookups.
      continue;
    }
    set_config(*opts, common::base64_encode(*found));
    VESK_LOG_FIELDS(Level::Info, kEchDnsLogTarget, "ech-opts: fetched ECH config from DNS HTTPS record",
                    {"proxy", name}, {"query", query_name}, {"len", std::to_string(found->size())});
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace vesk::config
