// The inbound sniffer: learns the name a client really wants (TLS server
// name or HTTP Host) from its first bytes, before the connection is routed,
// and records it in the connection's Metadata. It only peeks: every byte
// stays in the socket for the relay. Sniffing never fails a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/metadata.hpp"
#include "common/sniffer_config.hpp"
#include "trie/domain_trie.hpp"

namespace vesk::listener {

enum class SniffProtocol : std::uint8_t { Tls, Http };

// SnifferSettings: the read-only sniffing settings all listeners share.
struct SnifferSettings {
  bool enable = false;
  // Connections that ask for a domain name are sniffed only when the name
  // is in force_domain.
  bool parse_pure_ip = true;
  // The sniffed name also replaces the destination host.
  bool override_destination = false;
  // Total time one connection may spend being sniffed.
  std::chrono::milliseconds timeout{100};
  // Destination port to the protocol sniffed on it.
  std::unordered_map<std::uint16_t, SniffProtocol> ports;
  trie::DomainTrie<std::monostate> force_domain;
  trie::DomainTrie<std::monostate> skip_domain;
};
using SnifferSettingsPtr = std::shared_ptr<const SnifferSettings>;

// build_sniffer_settings compiles the configured record: the port lists into
// the port map (a port listed for both protocols is sniffed as TLS) and the
// domain lists into tries (patterns as the domain trie reads them).
SnifferSettings build_sniffer_settings(const common::SnifferConfig& config);

// sniff_connection peeks at the client's first bytes and, when they carry a
// name, records it with apply_sniffed_host. Skipped when sniffing is off;
// under parse_pure_ip when the requested host is a domain name outside
// force_domain; and when the destination port has no protocol. Waits at most
// `settings.timeout` in all; a TLS record still arriving is re-peeked after
// 5 ms, doubling up to 50 ms. Never consumes bytes, never throws (cancelling
// the caller propagates as usual).
// `already_read`: bytes the caller has read off the socket already (an HTTP
// CONNECT's early bytes); they are the client's first bytes and the peeked
// ones follow them, within the one 8192-byte buffer.
boost::asio::awaitable<void> sniff_connection(const SnifferSettings& settings, boost::asio::ip::tcp::socket& socket,
                                              common::Metadata& metadata,
                                              std::span<const std::uint8_t> already_read = {});

// apply_sniffed_host records `name` as the sniffed host (and, with
// override_destination, as the destination host; the destination IP stays)
// and logs "sniffer: {} → {}" at debug level, both values escaped. Nothing
// happens when sniffing is off or `name` is in skip_domain.
void apply_sniffed_host(const SnifferSettings& settings, std::string_view name, common::Metadata& metadata);

// sniff_http_request_host: the Host of the request head a listener has read
// itself, applied through apply_sniffed_host when there is one.
void sniff_http_request_host(const SnifferSettings& settings, std::span<const std::uint8_t> head,
                             common::Metadata& metadata);

}  // namespace vesk::listener
