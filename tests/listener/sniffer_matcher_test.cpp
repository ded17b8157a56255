/*
 * Checks the lookup tables that build_sniffer_matcher makes from a sniffer configuration, and the
 * text form of a connection for display. Domain entries and looked-up names are both normalized
 * before they are compared, and ports map to the protocol to expect. The tests start from the
 * default configuration and replace just the lists they are about.
 */
#include "listener/sniffer_matcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ip_addr.hpp"

namespace vesk::listener {
namespace {

SnifferMatcher with_domains(std::vector<std::string> entries) {
  common::SnifferConfig c = common::default_sniffer_config();
  // Both lists get the same entries, so one table of names can check skipping and forcing. The
  // copy has to come before the move, which may leave entries empty.
  c.skip_domain = entries;
  c.force_domain = std::move(entries);
  return build_sniffer_matcher(std::move(c));
}

TEST(SnifferMatcherTest, DomainEntries) {
  // The prefix sets the depth: "+." and a leading dot match subdomains at any level, "*." exactly
  // one level, and none of them the bare domain. Without a prefix only the name itself matches.
  // Case, outer spaces and trailing dots do not count, so "EXACT.IO.." finds exact.io. Entries
  // with nothing left after the prefix are dropped.
  const SnifferMatcher m = with_domains({"  +.Example.COM  ", "*.wild.org", ".any.net", "exact.io", "Ünï.test", "",
                                         "   ", "+.", "*.", "."});
  struct Case {
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"a.example.com", true},      {"A.B.EXAMPLE.com.", true}, {" a.example.com ", true},
      {"example.com", false},       {"example.com.", false},    {"x.wild.org", true},
      {"y.x.wild.org", false},      {"wild.org", false},        {"a.any.net", true},
      {"b.a.any.net", true},        {"any.net", false},         {"exact.io", true},
      {"EXACT.IO..", true},         {"a.exact.io", false},      {"ünï.test", true},
      {"", false},                  {"   ", false},             {".", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_skipped_domain(m, c.name), c.matches);
    EXPECT_EQ(is_forced_domain(m, c.name), c.matches);
  }
  // Only the five real entries count ("+." as two).
  EXPECT_EQ(m.skip_domain.entry_count(), 6u);
  EXPECT_FALSE(m.skip_domain.is_sealed());

  // Nothing to insert: nothing matches, not even the empty name.
  const SnifferMatcher none = with_domains({"", " ", "+.", "*.", "."});
  EXPECT_EQ(none.force_domain.entry_count(), 0u);
  for (const char* name : {"", ".", "a.com", "+."}) EXPECT_FALSE(is_forced_domain(none, name)) << name;
}

TEST(SnifferMatcherTest, PortTable) {
  using P = std::optional<SniffProtocol>;
  struct Case {
    const char* name;
    std::vector<std::uint16_t> tls, http;
    std::vector<std::pair<std::uint16_t, P>> want;
    std::size_t entries;
  };
  // entries counts distinct ports: 443 and 80 for TLS with 443 again for HTTP make 2, and HTTP
  // takes 443. A port in neither list gives no protocol.
  const Case cases[] = {
      {"defaults", {443, 8443}, {80, 8080, 8880},
       {{443, SniffProtocol::Tls}, {8443, SniffProtocol::Tls}, {80, SniffProtocol::Http}, {8880, SniffProtocol::Http},
        {81, std::nullopt}, {0, std::nullopt}},
       5},
      {"both lists empty", {}, {}, {{443, std::nullopt}, {80, std::nullopt}}, 0},
      {"HTTP wins a port in both lists", {443, 80}, {443}, {{443, SniffProtocol::Http}, {80, SniffProtocol::Tls}}, 2},
      {"duplicates give one entry", {443, 443}, {80, 80, 80},
       {{443, SniffProtocol::Tls}, {80, SniffProtocol::Http}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::SnifferConfig config = common::default_sniffer_config();
    config.tls_ports = c.tls;
    config.http_ports = c.http;
    // config is passed without a move because it is compared with the stored settings below.
    const SnifferMatcher m = build_sniffer_matcher(config);
    for (const auto& [port, want] : c.want) EXPECT_EQ(protocol_for_port(m, port), want) << port;
    EXPECT_EQ(m.ports.size(), c.entries);
    // The settings are kept as given.
    EXPECT_EQ(m.settings, config);
  }
}

TEST(SnifferMatcherTest, DisplayForms) {
  // Dereferences the parse result unchecked, so it is only for literals known to be valid
  // addresses.
  const auto ip = [](const char* text) { return *common::parse_ip_addr(text); };
  struct Case {
    const char* name;
    common::Metadata m;
    std::string want;
  };
  common::Metadata named;
  named.sourceIP = ip("192.0.2.1");
  named.sourcePort = 50000;
  named.host = "example.com";
  named.destinationIP = ip("198.51.100.1");
  named.destinationPort = 443;
  common::Metadata port_only;
  port_only.network = common::Network::Udp;
  port_only.sourceIP = ip("2001:db8::1");
  port_only.sourcePort = 5353;
  port_only.destinationPort = 53;
  common::Metadata by_address;
  by_address.sourcePort = 7;
  by_address.destinationIP = ip("2001:db8::2");
  by_address.destinationPort = 80;
  // The host is shown in preference to the destination address when both are set. With neither,
  // only the port follows the arrow. A missing source address likewise leaves ":7". An IPv6 source
  // gets brackets, an IPv6 destination does not.
  const Case cases[] = {
      {"host", named, "192.0.2.1:50000: --> example.com:443 (tcp)"},
      {"neither host nor address", port_only, "[2001:db8::1]:5353 --> :53 (udp)"},
      {"address, no source IP", by_address, ":7 --> 2001:db8::2:80 (tcp)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fmt_sniff_metadata(c.m), c.want);
  }
}

}  // namespace
}  // namespace vesk::listener
