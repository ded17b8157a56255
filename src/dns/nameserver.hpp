// Nameserver entries: the one-string form in which the configuration names a
// DNS upstream ("8.8.8.8", "tls://1.1.1.1#cloudflare-dns.com",
// "https://dns.example/dns-query", "udp://10.0.0.1#Proxy A", "rcode://refused"),
// parsed into a Nameserver and an optional proxy name.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "common/ip_addr.hpp"
#include "dns/message.hpp"

namespace vesk::dns {

enum class NameserverParseErrorKind : std::uint8_t {
  Empty,
  Quic,
  UnsupportedScheme,
  InvalidHost,
  InvalidPort,
  UnsupportedRcode,
};

struct NameserverParseError {
  NameserverParseErrorKind kind;
  // The offending text: scheme, host, port or rcode name (empty for Empty
  // and Quic).
  std::string value;
  // text: the fixed message with the value, such as "invalid port in
  // nameserver: '0'".
  std::string text() const;
  friend bool operator==(const NameserverParseError&, const NameserverParseError&) = default;
};

// ServerHost: an address, or a host name kept as written.
using ServerHost = std::variant<common::IpAddr, std::string>;
// host_text: the address in its standard form (IPv6 without brackets) or the name.
std::string host_text(const ServerHost& host);

enum class NameserverKind : std::uint8_t { Udp, Tcp, Tls, Https, Rcode };

struct Nameserver {
  NameserverKind kind = NameserverKind::Udp;
  ServerHost host;          // not for Rcode
  std::uint16_t port = 0;   // 1..65535; not for Rcode
  std::string server_name;  // Tls, Https: the TLS server name
  std::string path;         // Https: the request path
  std::string rcode_text;   // Rcode: the name as written
  Rcode rcode = Rcode::NoError;
  friend bool operator==(const Nameserver&, const Nameserver&) = default;
};

struct NameserverEntry {
  Nameserver server;
  // The outbound through which the upstream is reached.
  std::optional<std::string> proxy;
  friend bool operator==(const NameserverEntry&, const NameserverEntry&) = default;
};

// parse_nameserver reads one nameserver string. Every comparison is exact;
// a "#" tags a proxy name except in tls:// and https:// entries, where it
// gives the TLS server name. An IPv6 address needs brackets when a port is
// written; unbracketed, the whole text as an IPv6 literal is the host with
// the default port.
std::expected<NameserverEntry, NameserverParseError> parse_nameserver(std::string_view text);

// format_nameserver: the entry form, "udp://{host}:{port}",
// "tls://{host}:{port}#{server name}", "https://{host}:{port}{path}#{server
// name}", "rcode://{name}" (hosts as host_text, IPv6 without brackets). Not
// meant to be parsed back.
std::string format_nameserver(const Nameserver& ns);

// nameserver_hostname: the host of an entry whose host is a name; nothing
// for address hosts and for Rcode.
std::optional<std::string> nameserver_hostname(const Nameserver& ns);

}  // namespace vesk::dns

template <>
struct fmt::formatter<vesk::dns::NameserverParseError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vesk::dns::NameserverParseError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
