/*
 * Builds connection metadata records by hand and checks three things about them: the defaults, the
 * text their enums turn into and back from, and what the helper functions derive from them, namely
 * destination, rule host and JSON. The expected texts are written out in full, so spelling, letter
 * case and JSON key order count as part of the behaviour. The tests share no state and can run in
 * any order.
 */
#include "common/metadata.hpp"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "common/metadata_json.hpp"

namespace vesk::common {
namespace {

// value() throws on a literal that does not parse, so a typo in a test address fails that test
// instead of giving an empty address.
IpAddr ip(std::string_view s) { return parse_ip_addr(s).value(); }

TEST(Metadata, DefaultValue) {
  const Metadata m = default_metadata();
  EXPECT_EQ(m.network, Network::Tcp);
  EXPECT_EQ(m.type, InboundType::HTTP);
  // These are optionals, so the check is about presence: a stored uid of 0 would count as set and
  // fail here.
  EXPECT_FALSE(m.sourceIP || m.destinationIP || m.uid || m.dscp || m.inboundUser);
  EXPECT_EQ(m.sourcePort + m.destinationPort + m.inboundPort, 0);
  EXPECT_TRUE(m.host.empty() && m.process.empty() && m.processPath.empty() &&
              m.sniffHost.empty() && m.inboundName.empty() && m.specialProxy.empty());
  EXPECT_TRUE(m.sourceGeoIP.empty() && m.destinationGeoIP.empty());
  EXPECT_EQ(m.dnsMode, DnsMode::Normal);
  EXPECT_FALSE(m.pass_through || m.probe_origin);
  // Ties default_metadata() to the struct's own initialisers, and so also covers compared fields
  // that the lines above leave out.
  EXPECT_EQ(m, Metadata{});
}

TEST(Metadata, EnumerationTexts) {
  const std::string_view inbound[] = {"HTTP", "HTTPS", "Socks4", "Socks5", "Shadowsocks",
                                      "Vmess", "Vless", "Redir", "TProxy", "Trojan",
                                      "Tun", "Tunnel", "Tuic", "Hysteria2", "Inner"};
  // The index is cast to the enum, so the table also pins the numeric values: index 4 must be
  // Shadowsocks. An enumerator put in the middle shifts the ones after it and breaks the match.
  for (std::uint8_t i = 0; i < std::size(inbound); ++i) {
    const auto t = static_cast<InboundType>(i);
    EXPECT_EQ(fmt_inbound_type(t), inbound[i]);
    // The serialised form differs from the display form for the first two values alone: "HTTP"
    // becomes "Http" and "HTTPS" becomes "Https".
    EXPECT_EQ(serialised_inbound_type(t),
              i == 0 ? "Http" : i == 1 ? "Https" : inbound[i]);
  }
  const std::string_view adapters[] = {
      "Direct", "Reject", "RejectDrop", "Selector", "Fallback", "URLTest", "LoadBalance",
      "Relay", "Shadowsocks", "Socks5", "Http", "Vmess", "Vless", "Trojan",
      "Hysteria2", "AnyTLS", "Snell", "Pass", "PassRule", "Compatible"};
  // The loop below runs to the table's own size, so without this check a row lost from the end
  // would just test less.
  ASSERT_EQ(std::size(adapters), 20u);
  for (std::uint8_t i = 0; i < std::size(adapters); ++i)
    EXPECT_EQ(fmt_adapter_type(static_cast<AdapterType>(i)), adapters[i]);
  // Goes through the fmt formatters rather than the fmt_ functions called directly elsewhere in
  // this test.
  EXPECT_EQ(fmt::format("{} {} {} {} {}", Network::Udp, DnsMode::FakeIp, Mode::Global,
                        InboundType::Tun, AdapterType::URLTest),
            "udp fake-ip global Tun URLTest");
  EXPECT_EQ(fmt_dns_mode(DnsMode::Mapping), "mapping");
  EXPECT_EQ(fmt_mode(Mode::Rule), "rule");
  EXPECT_EQ(fmt_mode(Mode::Direct), "direct");
  EXPECT_EQ(fmt_network(Network::Tcp), "tcp");
}

TEST(Metadata, ParseMode) {
  struct Case {
    std::string_view in;
    // Holds the parsed mode on success or the exact error text on failure; the loop picks its
    // branch by which one is present.
    std::variant<Mode, std::string_view> out;
  };
  // Letter case is ignored but blanks are not trimmed. The error repeats the input as given, so "
  // rule" leaves two spaces after the colon.
  const Case cases[] = {
      {"global", Mode::Global},  {"GLOBAL", Mode::Global},
      {"Rule", Mode::Rule},      {"Direct", Mode::Direct},
      {"Foo", "unknown tunnel mode: Foo"},
      {"", "unknown tunnel mode: "},
      {" rule", "unknown tunnel mode:  rule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parse_mode(c.in);
    if (auto* m = std::get_if<Mode>(&c.out)) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *m);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), std::get<std::string_view>(c.out));
    }
  }
}

TEST(Metadata, DestinationHelpers) {
  Metadata m;
  m.host = "example.com";
  m.destinationPort = 443;
  EXPECT_EQ(fmt_destination(metadata_destination(m)), "example.com:443");
  m.destinationIP = ip("1.2.3.4");  // the host still wins
  EXPECT_EQ(fmt::format("{}", metadata_destination(m)), "example.com:443");

  // An IPv6 address gets brackets so that its own colons can't be confused with the one before the
  // port; the IPv4 address set afterwards gets none.
  Metadata v6;
  v6.destinationIP = ip("2001:db8::1");
  v6.destinationPort = 53;
  EXPECT_EQ(fmt_destination(metadata_destination(v6)), "[2001:db8::1]:53");
  v6.destinationIP = ip("10.0.0.1");
  EXPECT_EQ(fmt_destination(metadata_destination(v6)), "10.0.0.1:53");

  // With neither host nor address the part before the colon is empty, and the port is still
  // printed.
  Metadata none;
  none.destinationPort = 80;
  EXPECT_EQ(fmt_destination(metadata_destination(none)), ":80");

  // domain_destination: only UDP with a host and no address.
  Metadata d;
  d.host = "dns.example";
  d.destinationPort = 53;
  EXPECT_FALSE(domain_destination(d).has_value());  // TCP
  d.network = Network::Udp;
  auto dd = domain_destination(d);
  ASSERT_TRUE(dd.has_value());
  EXPECT_EQ(dd->first, "dns.example");
  EXPECT_EQ(dd->second, 53);
  d.destinationIP = ip("9.9.9.9");
  EXPECT_FALSE(domain_destination(d).has_value());
  // Clears the address again so that the empty host is the one remaining reason for the refusal
  // below.
  d.destinationIP.reset();
  d.host = "";
  EXPECT_FALSE(domain_destination(d).has_value());

  Metadata r;
  r.host = "asked.example";
  EXPECT_EQ(rule_host(r), "asked.example");
  // A sniffed name takes precedence over the requested host, which stays in the record unchanged.
  r.sniffHost = "sniffed.example";
  EXPECT_EQ(rule_host(r), "sniffed.example");

  // The results keep the input order, and both address families get the same port.
  const IpAddr ips[] = {ip("::1"), ip("1.2.3.4")};
  auto socks = socket_addrs_with_port(ips, 8080);
  ASSERT_EQ(socks.size(), 2u);
  EXPECT_EQ(socks[0].to_string(), "[::1]:8080");
  EXPECT_EQ(socks[1].to_string(), "1.2.3.4:8080");
}

TEST(MetadataJson, DefaultRecord) {
  // Unset addresses and uid are written as null, while unset dscp and inboundUser leave their keys
  // out. Readers of this JSON must handle both forms.
  EXPECT_EQ(metadata_to_json(default_metadata()).dump(),
            R"({"network":"tcp","type":"Http","sourceIP":null,"destinationIP":null,)"
            R"("sourcePort":0,"destinationPort":0,"host":"","dnsMode":"normal","process":"",)"
            R"("processPath":"","uid":null,"sourceGeoIP":[],"destinationGeoIP":[],)"
            R"("sniffHost":"","inboundName":"","inboundPort":0,"specialProxy":""})");
}

TEST(MetadataJson, FullRecordKeepsOrderAndOptionalKeys) {
  Metadata m;
  m.network = Network::Udp;
  m.type = InboundType::HTTPS;
  m.sourceIP = ip("192.168.1.2");
  m.destinationIP = ip("2001:db8::1");
  m.sourcePort = 50000;
  m.destinationPort = 443;
  m.host = "a-rather-long-host-name.example.org";
  m.dnsMode = DnsMode::FakeIp;
  m.process = "curl";
  m.processPath = "/usr/bin/curl";
  m.uid = 1000;
  // Being set, dscp now appears, and its place is fixed between uid and sourceGeoIP.
  m.dscp = 46;
  m.sourceGeoIP = {"LAN"};
  m.destinationGeoIP = {"US", "CA"};
  m.sniffHost = "sni.example";
  m.inboundName = "mixed";
  m.inboundPort = 7890;
  m.inboundUser = "alice";
  // The value contains quotes to show that they come out escaped in the dump.
  m.specialProxy = "\"q\"";
  // These two flags are set although the expected JSON has no key for them: they must stay
  // internal to the record.
  m.pass_through = true;
  m.probe_origin = true;
  EXPECT_EQ(metadata_to_json(m).dump(),
            R"({"network":"udp","type":"Https","sourceIP":"192.168.1.2",)"
            R"("destinationIP":"2001:db8::1","sourcePort":50000,"destinationPort":443,)"
            R"("host":"a-rather-long-host-name.example.org","dnsMode":"fake-ip",)"
            R"("process":"curl","processPath":"/usr/bin/curl","uid":1000,"dscp":46,)"
            R"("sourceGeoIP":["LAN"],"destinationGeoIP":["US","CA"],"sniffHost":"sni.example",)"
            R"("inboundName":"mixed","inboundPort":7890,"inboundUser":"alice",)"
            R"("specialProxy":"\"q\""})");
  // An empty inbound user is present (empty string), not absent.
  m.inboundUser = "";
  EXPECT_EQ(metadata_to_json(m)["inboundUser"], "");
}

}  // namespace
}  // namespace vesk::common
