/*
 * Follows a nameserver entry from configuration text to the label of the client made from it.
 * Parsing yields a server description and an optional proxy name; the server is then formatted,
 * asked for its host name, or turned into an upstream client. Refused entries are checked for the
 * error kind, the quoted fragment and the full message. Labels are tested both for clients built
 * from entries and for transports that carry no ready-made label. Nothing is sent over a network.
 */
#include "dns/nameserver.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "dns/upstream_client.hpp"
#include "fake_outbound.hpp"

namespace vesk::dns {
namespace {

using K = NameserverKind;
using E = NameserverParseErrorKind;

// Rows fill this by position, so the order of the fields matters. The defaults stand for "no
// server name, no path, no proxy", which lets plain UDP and TCP rows stop after the port.
struct Expect {
  K kind;
  std::string host;
  std::uint16_t port;
  std::string server_name = {};
  std::string path = {};
  std::optional<std::string> proxy = std::nullopt;
};

TEST(ParseNameserver, AcceptedEntries) {
  struct Case {
    const char* text;
    Expect want;
  };
  // Ports default to 53, 853 for tls and 443 for https. The server name falls back to the host
  // when "#" is absent or has nothing after it. A missing https path becomes /dns-query, while an
  // explicit "/" is kept. Host case is kept as written, and brackets may hold an IPv4 address too.
  const Case cases[] = {
      {"  8.8.8.8  ", {K::Udp, "8.8.8.8", 53}},
      {"8.8.8.8#Proxy A", {K::Udp, "8.8.8.8", 53, "", "", "Proxy A"}},
      {"udp://1.1.1.1 # my proxy ", {K::Udp, "1.1.1.1", 53, "", "", "my proxy"}},
      {"tcp://dns.example:5353", {K::Tcp, "dns.example", 5353}},
      {"Dns.Example", {K::Udp, "Dns.Example", 53}},
      // "#" in tls:// and https:// is the server name, never a proxy.
      {"tls://1.1.1.1", {K::Tls, "1.1.1.1", 853, "1.1.1.1"}},
      {"tls://1.1.1.1#name", {K::Tls, "1.1.1.1", 853, "name"}},
      {"tls://1.1.1.1:8853#", {K::Tls, "1.1.1.1", 8853, "1.1.1.1"}},
      {"https://192.0.2.1", {K::Https, "192.0.2.1", 443, "192.0.2.1", "/dns-query"}},
      {"https://192.0.2.1/", {K::Https, "192.0.2.1", 443, "192.0.2.1", "/"}},
      {"https://192.0.2.1:8443/q?x=1", {K::Https, "192.0.2.1", 8443, "192.0.2.1", "/q?x=1"}},
      {"https://dns.example/dns-query#other.example",
       {K::Https, "dns.example", 443, "other.example", "/dns-query"}},
      {"https://[2001:db8::1]:8443/q", {K::Https, "2001:db8::1", 8443, "2001:db8::1", "/q"}},
      {"udp://[2001:db8::1]:5353", {K::Udp, "2001:db8::1", 5353}},
      {"udp://[2001:db8::1]", {K::Udp, "2001:db8::1", 53}},
      {"udp://[1.2.3.4]:+53", {K::Udp, "1.2.3.4", 53}},
      // A bare IPv6 literal is one host with the default port, even when its
      // last group is all digits.
      {"::1", {K::Udp, "::1", 53}},
      {"2001:db8::53", {K::Udp, "2001:db8::53", 53}},
      {"tls://2001:db8::853", {K::Tls, "2001:db8::853", 853, "2001:db8::853"}},
      {"1.1.1.1:5353", {K::Udp, "1.1.1.1", 5353}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = parse_nameserver(c.text);
    ASSERT_TRUE(e.has_value()) << e.error().text();
    EXPECT_EQ(e->server.kind, c.want.kind);
    // The host text has no brackets, so "[2001:db8::1]" is compared as "2001:db8::1".
    EXPECT_EQ(host_text(e->server.host), c.want.host);
    EXPECT_EQ(e->server.port, c.want.port);
    EXPECT_EQ(e->server.server_name, c.want.server_name);
    EXPECT_EQ(e->server.path, c.want.path);
    // Comparing the optionals tells an absent proxy from an empty one.
    EXPECT_EQ(e->proxy, c.want.proxy);
  }
}

TEST(ParseNameserver, RcodeEntries) {
  struct Case {
    const char* text;
    Rcode rcode;
  };
  // Spaces around the word are trimmed, but its case counts: the error table below has "Refused"
  // with a capital rejected.
  const Case cases[] = {
      {"rcode://success", Rcode::NoError},         {"rcode://format_error", Rcode::FormErr},
      {"rcode://server_failure", Rcode::ServFail}, {"rcode://name_error", Rcode::NXDomain},
      {"rcode://not_implemented", Rcode::NotImp},  {"rcode:// refused ", Rcode::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = parse_nameserver(c.text);
    ASSERT_TRUE(e.has_value()) << e.error().text();
    EXPECT_EQ(e->server.kind, K::Rcode);
    EXPECT_EQ(e->server.rcode, c.rcode);
  }
  EXPECT_EQ(format_nameserver(parse_nameserver("rcode://refused")->server), "rcode://refused");
}

TEST(ParseNameserver, Errors) {
  struct Case {
    const char* text;
    E kind;
    // The fragment the error quotes depends on the step that failed: the trimmed entry when the
    // proxy name is empty, the host part for a bad host, the digits for a bad port, the scheme or
    // rcode word when that is unknown.
    std::string value;
    std::string message;
  };
  // The port is split off before the host is judged, so "a/b:53" reports "a/b". In
  // "2001:db8::1:99999" the last group has five digits, so the text is no IPv6 literal; what
  // follows the last colon is then read as a port and is over 65535. "#proxy" counts as empty
  // because nothing stands before the "#".
  const Case cases[] = {
      {"   ", E::Empty, "", "nameserver string is empty"},
      {"#proxy", E::Empty, "", "nameserver string is empty"},
      {"udp://1.1.1.1#", E::InvalidHost, "udp://1.1.1.1#", "invalid host in nameserver: 'udp://1.1.1.1#'"},
      {" udp://1.1.1.1#   ", E::InvalidHost, "udp://1.1.1.1#", "invalid host in nameserver: 'udp://1.1.1.1#'"},
      {"quic://192.0.2.1", E::Quic, "",
       "nameserver uses the 'quic' scheme which is not yet supported; tracked as roadmap M1.E-6 / M2. Use "
       "'tls://' or 'https://' for now."},
      {"doq://192.0.2.1", E::UnsupportedScheme, "doq", "nameserver uses unsupported scheme 'doq'"},
      {"UDP://1.1.1.1", E::UnsupportedScheme, "UDP", "nameserver uses unsupported scheme 'UDP'"},
      {"://1.1.1.1", E::UnsupportedScheme, "", "nameserver uses unsupported scheme ''"},
      {"rcode://Refused", E::UnsupportedRcode, "Refused", "unsupported rcode nameserver type 'Refused'"},
      {"udp://[dns.example]:53", E::InvalidHost, "[dns.example]:53",
       "invalid host in nameserver: '[dns.example]:53'"},
      {"udp://[::1", E::InvalidHost, "[::1", "invalid host in nameserver: '[::1'"},
      {"udp://[::1]53", E::InvalidHost, "[::1]53", "invalid host in nameserver: '[::1]53'"},
      {"1.1.1.1:0", E::InvalidPort, "0", "invalid port in nameserver: '0'"},
      {"1.1.1.1:65536", E::InvalidPort, "65536", "invalid port in nameserver: '65536'"},
      {"1.1.1.1:", E::InvalidPort, "", "invalid port in nameserver: ''"},
      {"udp://[::1]:x", E::InvalidPort, "x", "invalid port in nameserver: 'x'"},
      {"a b", E::InvalidHost, "a b", "invalid host in nameserver: 'a b'"},
      {"tcp://a/b:53", E::InvalidHost, "a/b", "invalid host in nameserver: 'a/b'"},
      {"tls://", E::InvalidHost, "", "invalid host in nameserver: ''"},
      // A port still needs brackets around an IPv6 address.
      {"2001:db8::1:99999", E::InvalidPort, "99999", "invalid port in nameserver: '99999'"},
      // A "scheme" with other characters, or of 21 characters, is no scheme:
      // the text is read as a host.
      {"a_b://x", E::InvalidHost, "a_b://x", "invalid host in nameserver: 'a_b://x'"},
      {"abcdefghijklmnopqrstu://x", E::InvalidHost, "abcdefghijklmnopqrstu://x",
       "invalid host in nameserver: 'abcdefghijklmnopqrstu://x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = parse_nameserver(c.text);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind, c.kind);
    EXPECT_EQ(e.error().value, c.value);
    // The wording is pinned in full, so a changed message must be changed here too.
    EXPECT_EQ(e.error().text(), c.message);
  }
}

TEST(Nameserver, EntryFormAndHostname) {
  struct Case {
    const char* text;
    const char* form;
    // Set when the host is a name; an IP address or an rcode entry has none.
    std::optional<std::string> hostname;
  };
  // The form spells out the port even when it is the default, and adds the server name for tls and
  // https. An IPv6 host loses its brackets, so the form is not meant to be parsed again: "::1:53"
  // would be read as a bare address.
  const Case cases[] = {
      {"udp://[::1]:53", "udp://::1:53", std::nullopt},
      {"8.8.8.8", "udp://8.8.8.8:53", std::nullopt},
      {"tcp://dns.example", "tcp://dns.example:53", "dns.example"},
      {"tls://dns.example", "tls://dns.example:853#dns.example", "dns.example"},
      {"https://1.1.1.1/q#cf", "https://1.1.1.1:443/q#cf", std::nullopt},
      {"rcode://refused", "rcode://refused", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = parse_nameserver(c.text);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(format_nameserver(e->server), c.form);
    EXPECT_EQ(nameserver_hostname(e->server), c.hostname);
  }
}

// Only the presence of an outbound matters for labels.
std::shared_ptr<common::OutboundProxy> some_proxy() { return fake::forwarding_proxy(std::nullopt); }

TEST(UpstreamLabel, FromEntriesAndTransports) {
  auto ip = [](const char* t) { return *common::parse_ip_addr(t); };
  struct Case {
    const char* entry;
    // The address resolved beforehand for a server given by name; rows whose host is an IP
    // address, or that need no host, leave it out.
    std::optional<const char*> bootstrapped;
    const char* label;
  };
  const Case cases[] = {
      {"8.8.8.8", std::nullopt, "8.8.8.8"},
      {"tcp://8.8.8.8:5353", std::nullopt, "8.8.8.8:5353"},
      {"udp://[2001:db8::1]", std::nullopt, "2001:db8::1"},
      {"udp://[2001:db8::1]:5353", std::nullopt, "[2001:db8::1]:5353"},
      {"tls://1.1.1.1", std::nullopt, "tls://1.1.1.1"},
      {"tls://1.1.1.1:8853#name", std::nullopt, "tls://1.1.1.1:8853#name"},
      {"tls://[2001:db8::1]", std::nullopt, "tls://[2001:db8::1]"},
      {"tls://dns.example", "192.0.2.7", "tls://dns.example"},
      {"https://dns.example", "192.0.2.7", "https://dns.example/dns-query"},
      {"https://1.1.1.1:8443/q#cf", std::nullopt, "https://1.1.1.1:8443/q#cf"},
      {"rcode://name_error", std::nullopt, "rcode:NXDomain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto e = parse_nameserver(c.entry);
    ASSERT_TRUE(e.has_value());
    std::optional<common::IpAddr> boot;
    if (c.bootstrapped) boot = ip(*c.bootstrapped);
    auto client = nameserver_client(e->server, boot, nullptr);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->timeout(), kUpstreamTimeout);
    EXPECT_EQ(upstream_label(*client), c.label);
  }
  // A host name without its bootstrapped address gives no client.
  EXPECT_EQ(nameserver_client(parse_nameserver("tls://dns.example")->server, std::nullopt, nullptr), nullptr);

  // Transports without a precomputed label.
  const common::SocketAddr v4{ip("192.0.2.1"), 853};
  const common::SocketAddr v4_other{ip("192.0.2.1"), 8853};
  auto text = [](const char* s) { return std::make_shared<const std::string>(s); };
  struct Bare {
    DnsUpstream t;
    const char* label;
  };
  // Here the label is worked out from the transport: the server name if there is one, else the
  // address, then the port unless it is the default. The path is left out when it is /dns-query,
  // unlike in labels made from entries, which show it.
  const Bare bare[] = {
      {TlsUpstream{v4, text("")}, "tls://192.0.2.1"},
      {TlsUpstream{v4_other, text("")}, "tls://192.0.2.1:8853"},
      {TlsUpstream{v4, text("dot.example")}, "tls://dot.example"},
      {TlsUpstream{v4_other, text("dot.example")}, "tls://dot.example:8853"},
      {HttpsUpstream{{ip("192.0.2.1"), 443}, text(""), text("/dns-query")}, "https://192.0.2.1"},
      {HttpsUpstream{{ip("192.0.2.1"), 443}, text("doh.example"), text("/dns-query")}, "https://doh.example"},
      {HttpsUpstream{{ip("192.0.2.1"), 8443}, text("doh.example"), text("/dns-query")}, "https://doh.example:8443"},
      {HttpsUpstream{{ip("192.0.2.1"), 443}, text("doh.example"), text("/q")}, "https://doh.example/q"},
      {HttpsUpstream{{ip("192.0.2.1"), 8443}, text("doh.example"), text("/q")}, "https://doh.example:8443/q"},
      {RcodeUpstream{Rcode::Refused}, "rcode:Refused"},
  };
  for (const auto& b : bare) {
    SCOPED_TRACE(b.label);
    EXPECT_EQ(upstream_label(UpstreamClient(b.t, kUpstreamTimeout)), b.label);
  }
}

TEST(UpstreamLabel, ProxySuffixAndFixedClients) {
  auto e = parse_nameserver("udp://10.0.0.1#Proxy A");
  ASSERT_TRUE(e.has_value());
  auto client = nameserver_client(e->server, std::nullopt, some_proxy());
  // The suffix is a fixed word that tells that a proxy is set; the name "Proxy A" from the entry
  // does not appear.
  EXPECT_EQ(upstream_label(*client), "10.0.0.1#PROXY");

  const common::SocketAddr servers[] = {{common::IpAddr::v4(0x0a000001), 53}, {common::IpAddr::v4(0x0a000002), 5353}};
  auto boot = bootstrap_clients(servers);
  ASSERT_EQ(boot.size(), 2u);
  EXPECT_EQ(boot[1]->timeout(), kBootstrapTimeout);
  EXPECT_EQ(upstream_label(*boot[1]), "10.0.0.2:5353");
  // Bootstrap clients are made without an outbound and with a timeout constant of their own.
  EXPECT_EQ(boot[0]->proxy(), nullptr);

  auto doh = doh_nameserver({common::IpAddr::v4(0x0a000001), 443}, "doh.example", "/dns-query");
  EXPECT_EQ(doh->timeout(), kUpstreamTimeout);
  EXPECT_EQ(upstream_label(*doh), "https://doh.example");
}

}  // namespace
}  // namespace vesk::dns
