/*
 * Turns the sniffer settings into lookup tables and answers questions about a connection from
 * them. build_sniffer_matcher fills two domain tries and a port map, and the lookups then take the
 * matcher as const. fmt_sniff_metadata stands apart: it uses no matcher and only renders a
 * connection as text.
 */
#include "listener/sniffer_matcher.hpp"

#include <fmt/format.h>

namespace vesk::listener {

SnifferMatcher build_sniffer_matcher(common::SnifferConfig settings) {
  SnifferMatcher m;
  for (const std::string& entry : settings.skip_domain) m.skip_domain.insert_pattern(entry, {});
  for (const std::string& entry : settings.force_domain) m.force_domain.insert_pattern(entry, {});
  for (std::uint16_t port : settings.tls_ports) m.ports.insert_or_assign(port, SniffProtocol::Tls);
  // Runs after the TLS loop and overwrites its entries: a port 8080 in both lists is first Tls,
  // then Http.
  for (std::uint16_t port : settings.http_ports) m.ports.insert_or_assign(port, SniffProtocol::Http);
  // Moved last, since the loops above still read its lists.
  m.settings = std::move(settings);
  return m;
}

bool is_skipped_domain(const SnifferMatcher& m, std::string_view name) noexcept {
  return m.skip_domain.search(name) != nullptr;
}

bool is_forced_domain(const SnifferMatcher& m, std::string_view name) noexcept {
  return m.force_domain.search(name) != nullptr;
}

std::optional<SniffProtocol> protocol_for_port(const SnifferMatcher& m, std::uint16_t port) noexcept {
  if (m.ports.empty()) return std::nullopt;
  const auto found = m.ports.find(port);
  if (found == m.ports.end()) return std::nullopt;
  return found->second;
}

std::string fmt_sniff_metadata(const common::Metadata& m) {
  const std::string source =
      common::fmt_destination(common::Destination{.host = {}, .port = m.sourcePort, .ip = m.sourceIP});
  if (!m.host.empty())
    return fmt::format("{}: --> {}:{} ({})", source, m.host.view(), m.destinationPort, m.network);
  // Must come before the last return, which dereferences destinationIP.
  if (!m.destinationIP) return fmt::format("{} --> :{} ({})", source, m.destinationPort, m.network);
  return fmt::format("{} --> {}:{} ({})", source, *m.destinationIP, m.destinationPort, m.network);
}

}  // namespace vesk::listener
