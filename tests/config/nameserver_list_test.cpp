/*
 * Tests three uses of a nameserver list: parsing it as a unit, turning the directly reachable
 * entries into clients, and finding entries whose detour proxy is not given by an IP address.
 * Expected entries come from parsing the same texts one by one.
 */
#include "config/nameserver_list.hpp"

#include <gtest/gtest.h>

#include "proxy/outbound_fakes.hpp"

namespace vesk::config {
namespace {

// Meant for texts known to parse, because each result is dereferenced without a check.
std::vector<dns::NameserverEntry> entries(std::initializer_list<const char*> texts) {
  std::vector<dns::NameserverEntry> out;
  for (const char* t : texts) out.push_back(*dns::parse_nameserver(t));
  return out;
}

TEST(NameserverList, TheFirstBadEntryFailsTheWholeList) {
  const std::vector<std::string> good{"8.8.8.8", "tls://1.1.1.1#one.one", "dns.test#P"};
  auto parsed = parse_nameserver_list(good);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(*parsed, entries({"8.8.8.8", "tls://1.1.1.1#one.one", "dns.test#P"}));

  // The second and third texts are both invalid, so the message shows that parsing stops at the
  // first bad one.
  const std::vector<std::string> bad{"8.8.8.8", "udp://1.1.1.1:0", "bogus://x"};
  auto failed = parse_nameserver_list(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "failed to parse nameserver 'udp://1.1.1.1:0': " + dns::parse_nameserver("udp://1.1.1.1:0").error().text());
}

TEST(NameserverList, DirectClientsAreTheUntaggedAddressEntries) {
  // Host names would need a lookup first, #P asks for a detour, and the rcode entry has no
  // address. That leaves the tcp, tls and bracketed IPv6 https entries, in list order.
  const auto list = entries({"dns.test", "8.8.8.8#P", "rcode://refused", "tcp://10.0.0.1:5353", "tls://1.1.1.1",
                             "https://[2001:db8::1]/q", "https://doh.test/dns-query"});
  const dns::UpstreamList clients = direct_ip_nameserver_clients(list);
  ASSERT_EQ(clients.size(), 3u);
  EXPECT_EQ(std::get<dns::TcpUpstream>(clients[0]->transport()).server,
            (common::SocketAddr{*common::parse_ip_addr("10.0.0.1"), 5353}));
  EXPECT_TRUE(std::holds_alternative<dns::TlsUpstream>(clients[1]->transport()));
  EXPECT_EQ(*std::get<dns::HttpsUpstream>(clients[2]->transport()).path, "/q");
  for (const auto& c : clients) EXPECT_EQ(c->proxy(), nullptr);
  EXPECT_TRUE(direct_ip_nameserver_clients({}).empty());
}

TEST(NameserverList, DetoursReachedByHostNameAreReported) {
  common::OutboundRegistry registry;
  auto add = [&](const char* name, const char* addr) {
    registry[name] = std::make_shared<proxy::test::StubProxy>(name, common::AdapterType::Socks5, addr);
  };
  add("v6port", "[2001:db8::1]:443");
  add("v6bare", "2001:db8::1");
  add("v4port", "10.0.0.1:1080");
  add("v4bare", "10.0.0.1");
  add("bracketed", "[2001:db8::2]");

  // Neither of the next two addresses is an IP literal, with or without a port. The empty address
  // after them is reported in the same way.
  add("named", "proxy.test:443");
  add("nameonly", "proxy.test");
  add("none", "");
  // A tag missing from the registry and an entry without a tag are both passed over in silence.
  const auto list = entries({"1.1.1.1#v6port", "1.1.1.2#v6bare", "1.1.1.3#v4port", "1.1.1.4#v4bare",
                             "1.1.1.5#bracketed", "1.1.1.6#named", "tcp://1.1.1.7#nameonly", "1.1.1.8#none",
                             "1.1.1.9#unknown", "1.1.1.10"});
  // The server text is the normalised form, with the udp scheme and port 53 filled in where the
  // entry left them out.
  const std::vector<std::pair<std::string, std::string>> want{
      {"udp://1.1.1.6:53", "named"}, {"tcp://1.1.1.7:53", "nameonly"}, {"udp://1.1.1.8:53", "none"}};
  EXPECT_EQ(hostname_detour_nameservers(list, registry), want);
}

}  // namespace
}  // namespace vesk::config
