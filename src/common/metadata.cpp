/*
 * Turns the connection enumerations into fixed texts, reads a tunnel mode back from text, and
 * derives destination values from connection metadata. The enum functions return views of string
 * literals, so their results stay valid for the whole process and need no allocation. The
 * formatters in the header go through these functions, so changing a text here also changes
 * formatted messages. Nothing here keeps state between calls.
 */
#include "common/metadata.hpp"

namespace vesk::common {

std::string_view fmt_network(Network n) noexcept {
  // Tests for Udp alone, so a value outside the enum also reads as "tcp".
  return n == Network::Udp ? "udp" : "tcp";
}

std::string_view fmt_dns_mode(DnsMode m) noexcept {
  switch (m) {
    case DnsMode::Normal: return "normal";
    case DnsMode::Mapping: return "mapping";
    case DnsMode::FakeIp: return "fake-ip";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new enumerator has no text.
  return "normal";
}

std::string_view fmt_inbound_type(InboundType t) noexcept {
  switch (t) {
    case InboundType::HTTP: return "HTTP";
    case InboundType::HTTPS: return "HTTPS";
    case InboundType::Socks4: return "Socks4";
    case InboundType::Socks5: return "Socks5";
    case InboundType::Shadowsocks: return "Shadowsocks";
    case InboundType::Vmess: return "Vmess";
    case InboundType::Vless: return "Vless";
    case InboundType::Redir: return "Redir";
    case InboundType::TProxy: return "TProxy";
    case InboundType::Trojan: return "Trojan";
    case InboundType::Tun: return "Tun";
    case InboundType::Tunnel: return "Tunnel";
    case InboundType::Tuic: return "Tuic";
    case InboundType::Hysteria2: return "Hysteria2";
    case InboundType::Inner: return "Inner";
  }
  return "HTTP";
}

std::string_view serialised_inbound_type(InboundType t) noexcept {
  switch (t) {
    case InboundType::HTTP: return "Http";
    case InboundType::HTTPS: return "Https";
    // Only the two HTTP spellings differ, so a new inbound type needs its text in fmt_inbound_type
    // alone unless its serialised form must differ.
    default: return fmt_inbound_type(t);
  }
}

std::string_view fmt_adapter_type(AdapterType t) noexcept {
  switch (t) {
    case AdapterType::Direct: return "Direct";
    case AdapterType::Reject: return "Reject";
    case AdapterType::RejectDrop: return "RejectDrop";
    case AdapterType::Selector: return "Selector";
    case AdapterType::Fallback: return "Fallback";
    case AdapterType::URLTest: return "URLTest";
    case AdapterType::LoadBalance: return "LoadBalance";
    case AdapterType::Relay: return "Relay";
    case AdapterType::Shadowsocks: return "Shadowsocks";
    case AdapterType::Socks5: return "Socks5";
    case AdapterType::Http: return "Http";
    case AdapterType::Vmess: return "Vmess";
    case AdapterType::Vless: return "Vless";
    case AdapterType::Trojan: return "Trojan";
    case AdapterType::Hysteria2: return "Hysteria2";
    case AdapterType::AnyTLS: return "AnyTLS";
    case AdapterType::Snell: return "Snell";
    case AdapterType::Pass: return "Pass";
    case AdapterType::PassRule: return "PassRule";
    case AdapterType::Compatible: return "Compatible";
  }
  return "Direct";
}

std::string_view fmt_mode(Mode m) noexcept {
  switch (m) {
    case Mode::Global: return "global";
    case Mode::Rule: return "rule";
    case Mode::Direct: return "direct";
  }
  return "rule";
}

std::expected<Mode, std::string> parse_mode(std::string_view text) {
  // ASCII lower-casing decides the same as full Unicode lower-casing here:
  // no non-ASCII character lower-cases into the letters of the three names
  // without also adding a combining mark.
  std::string lowered;
  // Lower-cases into a separate buffer because the error quotes the original: "RULE" gives
  // Mode::Rule, while "Rules" fails with "unknown tunnel mode: Rules". The whole text must match,
  // so surrounding spaces fail too.
  push_ascii_lowercase(lowered, text);
  if (lowered == "global") return Mode::Global;
  if (lowered == "rule") return Mode::Rule;
  if (lowered == "direct") return Mode::Direct;
  return std::unexpected(fmt::format("unknown tunnel mode: {}", text));
}

std::string fmt_destination(const Destination& d) {
  if (!d.host.empty()) return fmt::format("{}:{}", d.host, d.port);
  if (!d.ip) return fmt::format(":{}", d.port);
  return SocketAddr{*d.ip, d.port}.to_string();
}

std::optional<std::pair<ShortText, std::uint16_t>> domain_destination(const Metadata& m) {
  // A known address rules the metadata out even when a host is set, since no name is left to
  // resolve. The returned pair holds its own ShortText, unlike Destination, which borrows the
  // host.
  if (m.network != Network::Udp || m.destinationIP || m.host.empty()) return std::nullopt;
  return std::pair{m.host, m.destinationPort};
}

std::vector<SocketAddr> socket_addrs_with_port(std::span<const IpAddr> ips, std::uint16_t port) {
  std::vector<SocketAddr> out;
  out.reserve(ips.size());
  for (const IpAddr& ip : ips) out.push_back(SocketAddr{ip, port});
  return out;
}

}  // namespace vesk::common
