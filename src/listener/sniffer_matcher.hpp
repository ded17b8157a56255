// SnifferMatcher: the sniffer settings in the form the inbound sniffer
// consults for every connection: the settings themselves, the skip-domain
// and force-domain sets, and the destination port's protocol. Built once at
// start-up, then shared read-only by every listener; plain data, no sockets,
// safe to read from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "common/metadata.hpp"
#include "common/sniffer_config.hpp"
#include "trie/domain_trie.hpp"

namespace vesk::listener {

// What a destination port is sniffed for: the server name of a TLS
// handshake, or the Host of an HTTP request.
enum class SniffProtocol : std::uint8_t { Tls, Http };

struct SnifferMatcher {
  // As configured (enable, parse_pure_ip, override_destination and timeout
  // are read from here).
  common::SnifferConfig settings;
  // Both sets stay in the trie's building form (never sealed); a set that
  // holds nothing answers at once.
  trie::DomainTrie<std::monostate> skip_domain;
  trie::DomainTrie<std::monostate> force_domain;
  std::unordered_map<std::uint16_t, SniffProtocol> ports;
};
using SnifferMatcherPtr = std::shared_ptr<const SnifferMatcher>;

// build_sniffer_matcher fills the domain sets from the settings' lists
// (entries trimmed, lower-cased, read by their "+.", "*." or "." prefix;
// empty and prefix-only entries skipped silently) and the port table from
// the TLS ports and then the HTTP ports, so that a port in both lists is
// sniffed for HTTP. Never fails, logs nothing.
SnifferMatcher build_sniffer_matcher(common::SnifferConfig settings);

// is_skipped_domain, is_forced_domain: `name` (white space and trailing dots
// removed, ASCII case ignored) is in the skip or force set.
bool is_skipped_domain(const SnifferMatcher& m, std::string_view name) noexcept;
bool is_forced_domain(const SnifferMatcher& m, std::string_view name) noexcept;

// protocol_for_port: what `port` is sniffed for; nothing when it is not
// sniffed.
std::optional<SniffProtocol> protocol_for_port(const SnifferMatcher& m, std::uint16_t port) noexcept;

// fmt_sniff_metadata: the connection as the sniffer's debug line shows it,
// the source as "ip:port" (IPv6 in brackets; ":port" without an IP):
//   "{source}: --> {host}:{port} ({network})"  with a destination host
//   "{source} --> :{port} ({network})"         with neither host nor IP
//   "{source} --> {ip}:{port} ({network})"     otherwise (IPv6 unbracketed)
// Not escaped: the host may come from a client.
std::string fmt_sniff_metadata(const common::Metadata& m);

}  // namespace vesk::listener
