/*
 * Turns one configuration string into a Nameserver with an optional proxy name, and a Nameserver
 * back into text. parse_nameserver trims the entry, splits it at "#", tries the known schemes in
 * turn and passes the remainder to parse_host_port, which settles address, name and port. Text
 * without a scheme is read as a plain UDP server. The first step that fails ends the parse, and
 * its error carries a copy of the offending text where there is one to show.
 */
#include "dns/nameserver.hpp"

#include "common/parse_int.hpp"
#include "common/unicode_text.hpp"

namespace vesk::dns {
namespace {

using ParseErrorKind = NameserverParseErrorKind;

constexpr std::uint16_t kUdpPort = 53;
constexpr std::uint16_t kTlsPort = 853;
constexpr std::uint16_t kHttpsPort = 443;
constexpr std::string_view kDohPath = "/dns-query";
// Longer "schemes" are not taken for one: the text is read as a host-port.
constexpr std::size_t kMaxSchemeLen = 20;

std::unexpected<NameserverParseError> nameserver_fail(ParseErrorKind kind, std::string_view value = {}) {
  return std::unexpected(NameserverParseError{kind, std::string(value)});
}

std::string_view trim(std::string_view s) { return common::trim_white_space(s); }

// Leaves s untouched on a mismatch, so a caller can try several prefixes one after another on the
// same view.
bool strip_prefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

std::expected<std::uint16_t, NameserverParseError> parse_port(std::string_view text) {
  auto v = common::parse_u16(text);
  // Port 0 is refused like text that is no number, so a parsed HostPort has a port from 1 to
  // 65535.
  if (!v || *v == 0) return nameserver_fail(ParseErrorKind::InvalidPort, text);
  return *v;
}

std::expected<ServerHost, NameserverParseError> parse_host(std::string_view text) {
  // The address form is tried first, so a literal is stored as an IpAddr and a string in
  // ServerHost means a name; nameserver_hostname relies on that.
  if (auto ip = common::parse_ip_addr(text)) return ServerHost(*ip);
  if (text.empty() || text.find_first_of("/ ") != std::string_view::npos) return nameserver_fail(ParseErrorKind::InvalidHost, text);
  return ServerHost(std::string(text));
}

struct HostPort {
  ServerHost host;
  std::uint16_t port;
};

std::expected<HostPort, NameserverParseError> parse_host_port(std::string_view text, std::uint16_t default_port) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return nameserver_fail(ParseErrorKind::InvalidHost, text);
    // In "[2001:db8::1]:5353" the closing bracket is at index 12, so 11 characters are taken as
    // the address and ":5353" is left for the port. A host name inside brackets is refused.
    auto ip = common::parse_ip_addr(text.substr(1, close - 1));
    if (!ip) return nameserver_fail(ParseErrorKind::InvalidHost, text);
    std::string_view after = text.substr(close + 1);
    if (after.empty()) return HostPort{*ip, default_port};
    if (!strip_prefix(after, ":")) return nameserver_fail(ParseErrorKind::InvalidHost, text);
    auto port = parse_port(after);
    if (!port) return std::unexpected(port.error());
    return HostPort{*ip, *port};
  }
  // A bare IPv6 address is the host, even when its last group is all
  // digits ("::1", "2001:db8::53"); splitting it at its last ":" would turn
  // it into another host and a port.
  if (auto v6 = common::parse_ipv6_addr(text)) return HostPort{*v6, default_port};
  // The text after the last ":" counts as a port just when it has no character other than digits;
  // otherwise the whole text goes to parse_host. A trailing ":" leaves an empty port text, which
  // passes this test and is handed to parse_port. The port is checked before the host, so its
  // error is the one reported when both are bad.
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port_text = text.substr(colon + 1);
    if (port_text.find_first_not_of("0123456789") == std::string_view::npos) {
      auto port = parse_port(port_text);
      if (!port) return std::unexpected(port.error());
      auto host = parse_host(text.substr(0, colon));
      if (!host) return std::unexpected(host.error());
      return HostPort{std::move(*host), *port};
    }
  }
  auto host = parse_host(text);
  if (!host) return std::unexpected(host.error());
  return HostPort{std::move(*host), default_port};
}

// The match is exact and case-sensitive, so "REFUSED" gives nothing and ends as UnsupportedRcode.
std::optional<Rcode> rcode_by_name(std::string_view name) {
  if (name == "success") return Rcode::NoError;
  if (name == "format_error") return Rcode::FormErr;
  if (name == "server_failure") return Rcode::ServFail;
  if (name == "name_error") return Rcode::NXDomain;
  if (name == "not_implemented") return Rcode::NotImp;
  if (name == "refused") return Rcode::Refused;
  return std::nullopt;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// server_name and path stay empty here; the TLS and HTTPS branches fill them in afterwards.
Nameserver with_host(NameserverKind kind, HostPort hp) {
  Nameserver ns;
  ns.kind = kind;
  ns.host = std::move(hp.host);
  ns.port = hp.port;
  return ns;
}

}  // namespace

std::string NameserverParseError::text() const {
  switch (kind) {
    case ParseErrorKind::Empty: return "nameserver string is empty";
    case ParseErrorKind::Quic:
      return "nameserver uses the 'quic' scheme which is not yet supported; tracked as roadmap M1.E-6 / M2. "
             "Use 'tls://' or 'https://' for now.";
    case ParseErrorKind::UnsupportedScheme: return fmt::format("nameserver uses unsupported scheme '{}'", value);
    case ParseErrorKind::InvalidHost: return fmt::format("invalid host in nameserver: '{}'", value);
    case ParseErrorKind::InvalidPort: return fmt::format("invalid port in nameserver: '{}'", value);
    case ParseErrorKind::UnsupportedRcode: return fmt::format("unsupported rcode nameserver type '{}'", value);
  }
  return "invalid nameserver";
}

std::string host_text(const ServerHost& host) {
  if (const auto* ip = std::get_if<common::IpAddr>(&host)) return ip->to_string();
  return std::get<std::string>(host);
}

std::expected<NameserverEntry, NameserverParseError> parse_nameserver(std::string_view text) {
  const std::string_view entry = trim(text);
  if (entry.empty()) return nameserver_fail(ParseErrorKind::Empty);

  NameserverEntry out;
  std::string_view server = entry;
  if (!entry.starts_with("tls://") && !entry.starts_with("https://")) {
    if (const auto hash = entry.find('#'); hash != std::string_view::npos) {
      const std::string_view proxy = trim(entry.substr(hash + 1));
      // A "#" with nothing but white space after it is an error, not an entry without a proxy.
      if (proxy.empty()) return nameserver_fail(ParseErrorKind::InvalidHost, entry);
      out.proxy = std::string(proxy);
      server = entry.substr(0, hash);
    }
  }
  server = trim(server);
  // Reached by an entry such as "#Proxy A", which names a proxy but no server.
  if (server.empty()) return nameserver_fail(ParseErrorKind::Empty);
  std::string_view given_name;
  // Other entries lost their "#" above, so a match here is a TLS server name. Cutting it off now
  // also keeps it out of the HTTPS path.
  if (const auto hash = server.find('#'); hash != std::string_view::npos) {
    given_name = server.substr(hash + 1);
    server = server.substr(0, hash);
  }

  std::string_view rest = server;
  if (strip_prefix(rest, "tls://")) {
    auto hp = parse_host_port(rest, kTlsPort);
    if (!hp) return std::unexpected(hp.error());
    out.server = with_host(NameserverKind::Tls, std::move(*hp));
    out.server.server_name = given_name.empty() ? host_text(out.server.host) : std::string(given_name);
    return out;
  }
  if (strip_prefix(rest, "https://")) {
    std::string_view host_port = rest;
    std::string_view path = kDohPath;
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
      host_port = rest.substr(0, slash);
      path = rest.substr(slash);
    }
    auto hp = parse_host_port(host_port, kHttpsPort);
    if (!hp) return std::unexpected(hp.error());
    out.server = with_host(NameserverKind::Https, std::move(*hp));
    out.server.path = std::string(path);
    out.server.server_name = given_name.empty() ? host_text(out.server.host) : std::string(given_name);
    return out;
  }
  for (auto [prefix, kind] : {std::pair{std::string_view("udp://"), NameserverKind::Udp},
                              std::pair{std::string_view("tcp://"), NameserverKind::Tcp}}) {
    if (strip_prefix(rest, prefix)) {
      auto hp = parse_host_port(rest, kUdpPort);
      if (!hp) return std::unexpected(hp.error());
      out.server = with_host(kind, std::move(*hp));
      return out;
    }
  }
  if (strip_prefix(rest, "rcode://")) {
    // There is no host or port to parse here, so both keep their defaults. A proxy name split off
    // above stays in the entry.
    const std::string_view name = trim(rest);
    const auto code = rcode_by_name(name);
    if (!code) return nameserver_fail(ParseErrorKind::UnsupportedRcode, name);
    out.server.kind = NameserverKind::Rcode;
    out.server.rcode_text = std::string(name);
    out.server.rcode = *code;
    return out;
  }
  // Has to come before the general scheme test, which would also match and report the less
  // specific error.
  if (server.starts_with("quic://")) return nameserver_fail(ParseErrorKind::Quic);
  if (const auto sep = server.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = server.substr(0, sep);
    bool looks_like_scheme = scheme.size() <= kMaxSchemeLen;
    for (char c : scheme) looks_like_scheme = looks_like_scheme && is_scheme_char(c);
    if (looks_like_scheme) return nameserver_fail(ParseErrorKind::UnsupportedScheme, scheme);
  }
  auto hp = parse_host_port(server, kUdpPort);
  if (!hp) return std::unexpected(hp.error());
  out.server = with_host(NameserverKind::Udp, std::move(*hp));
  return out;
}

std::string format_nameserver(const Nameserver& ns) {
  switch (ns.kind) {
    case NameserverKind::Udp: return fmt::format("udp://{}:{}", host_text(ns.host), ns.port);
    case NameserverKind::Tcp: return fmt::format("tcp://{}:{}", host_text(ns.host), ns.port);
    case NameserverKind::Tls: return fmt::format("tls://{}:{}#{}", host_text(ns.host), ns.port, ns.server_name);
    case NameserverKind::Https:
      return fmt::format("https://{}:{}{}#{}", host_text(ns.host), ns.port, ns.path, ns.server_name);
    case NameserverKind::Rcode: return fmt::format("rcode://{}", ns.rcode_text);
  }
  return {};
}

std::optional<std::string> nameserver_hostname(const Nameserver& ns) {
  if (ns.kind == NameserverKind::Rcode) return std::nullopt;
  if (const auto* name = std::get_if<std::string>(&ns.host)) return *name;
  return std::nullopt;
}

}  // namespace vesk::dns
