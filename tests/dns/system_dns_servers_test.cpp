/*
 * Checks how the system's DNS servers are found: nameserver lines are parsed out of resolv.conf
 * text, the program's own listener is removed from the list, and a built-in default replaces a
 * list that ends up empty. The first two steps are tested on in-memory values, and the last test
 * goes through the file-reading entry point with a missing file.
 */
#include "dns/system_dns_servers.hpp"

#include <gtest/gtest.h>

#include "dns/resolver_build.hpp"
#include "support/temp_dir.hpp"

namespace vesk::dns {
namespace {

using common::IpAddr;
using common::SocketAddr;

// The text must be a valid address, since the parse result is dereferenced unchecked.
IpAddr system_dns_servers_ip(const char* text) { return *common::parse_ip_addr(text); }

TEST(SystemDnsServers, ResolvConfGivesTheNameserverLinesInOrder) {
  const std::string text =
      "# generated\n"
      "search lan\n"
      "nameserver 192.168.1.1\n"
      "nameserver\t::1   # trailing comment\n"
      "  nameserver 10.0.0.53 ; other comment\r\n"
      "#nameserver 9.9.9.9\n"
      ";nameserver 9.9.9.8\n"
      "nameservers 9.9.9.7\n"
      "nameserver fe80::1%eth0\n"
      "nameserver not-an-address\n"
      "options edns0\n"
      "nameserver 10.0.0.54";
  // Leading blanks, tabs, trailing comments and a carriage return are tolerated, and the last line
  // counts without a newline. Commented lines, the keyword nameservers, the scoped fe80::1%eth0
  // and the non-address are skipped without ending the parse.
  EXPECT_EQ(parse_resolv_conf(text), (std::vector{system_dns_servers_ip("192.168.1.1"), system_dns_servers_ip("::1"), system_dns_servers_ip("10.0.0.53"), system_dns_servers_ip("10.0.0.54")}));
  EXPECT_TRUE(parse_resolv_conf("").empty());
}

TEST(SystemDnsServers, OwnListenerIsLeftOutAndTheBuiltInPairFillsAnEmptyList) {
  const std::vector listed{system_dns_servers_ip("127.0.0.1"), system_dns_servers_ip("127.0.0.53"), system_dns_servers_ip("::1"), system_dns_servers_ip("10.0.0.1")};
  struct Case {
    const char* name;
    std::optional<SocketAddr> own;
    std::vector<SocketAddr> want;
  };
  const Case cases[] = {
      {"no listener", std::nullopt,
       {{system_dns_servers_ip("127.0.0.1"), 53}, {system_dns_servers_ip("127.0.0.53"), 53}, {system_dns_servers_ip("::1"), 53}, {system_dns_servers_ip("10.0.0.1"), 53}}},
      {"exact listener", SocketAddr{system_dns_servers_ip("127.0.0.53"), 53},
       {{system_dns_servers_ip("127.0.0.1"), 53}, {system_dns_servers_ip("::1"), 53}, {system_dns_servers_ip("10.0.0.1"), 53}}},
      {"listener on another port", SocketAddr{system_dns_servers_ip("127.0.0.1"), 5353},
       {{system_dns_servers_ip("127.0.0.1"), 53}, {system_dns_servers_ip("127.0.0.53"), 53}, {system_dns_servers_ip("::1"), 53}, {system_dns_servers_ip("10.0.0.1"), 53}}},
      {"unspecified v4 covers v4 loopback", SocketAddr{system_dns_servers_ip("0.0.0.0"), 53}, {{system_dns_servers_ip("::1"), 53}, {system_dns_servers_ip("10.0.0.1"), 53}}},
      {"unspecified v6 covers v6 loopback", SocketAddr{system_dns_servers_ip("::"), 53},
       {{system_dns_servers_ip("127.0.0.1"), 53}, {system_dns_servers_ip("127.0.0.53"), 53}, {system_dns_servers_ip("10.0.0.1"), 53}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usable_system_servers(listed, c.own), c.want);
  }
  // Removing the sole entry must have the same result as starting with an empty list: the
  // defaults.
  const std::vector only_self{system_dns_servers_ip("127.0.0.1")};
  EXPECT_EQ(usable_system_servers(only_self, SocketAddr{system_dns_servers_ip("127.0.0.1"), 53}), default_system_dns_servers());
  EXPECT_EQ(usable_system_servers({}, std::nullopt), default_system_dns_servers());
}

// A missing file is not reported as an error; the caller gets the defaults.
TEST(SystemDnsServers, AnUnreadableFileListsNothing) {
  test::TempDir dir;
  EXPECT_EQ(read_system_dns_servers(dir.path() / "missing", std::nullopt), default_system_dns_servers());
}

}  // namespace
}  // namespace vesk::dns
