/*
 * Checks how a relay's hop list is flattened into a chain and then dialled. Expansion replaces
 * groups by their current member and splices nested relays. The first hop then dials the address
 * of the second, and each later hop connects over the same stream towards the one after it, the
 * last towards the real destination. Stub outbounds write each step into the stream's trace, so a
 * test can compare the whole path. The wrapper tests cover a front proxy that is looked up by name
 * in a published registry when a dial is made.
 */
#include "proxy/group/relay_group.hpp"

#include <gtest/gtest.h>

#include "common/outbound/dialer_registry.hpp"
#include "support/async_test.hpp"
#include "outbound_fakes.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;

using common::AdapterType;
using common::OutboundProxyPtr;
using test::stub;

// Turns either outcome into one string, so a single table column can hold expected names or an
// expected error.
std::string names(const std::expected<RelayChain, common::ProxyError>& chain) {
  if (!chain) return chain.error().to_string();
  std::string out;
  for (const auto& p : *chain) out += (out.empty() ? "" : ",") + std::string(p->name());
  return out;
}

// Leaves the inbound type and the probe flag at their defaults, so the result counts as ordinary
// traffic.
common::Metadata relay_group_to_host(std::string host, std::uint16_t port) {
  common::Metadata m;
  m.host = common::ShortText(host);
  m.destinationPort = port;
  return m;
}

// gtest builds a new fixture for each test, so touches, seen and fail start out unset and no test
// affects another.
class RelayTest : public vesk::test::AsyncTest {
 protected:
  std::shared_ptr<test::StubProxy> a_ = stub("a", "a.test:1");
  std::shared_ptr<test::StubProxy> b_ = stub("b", "b.test:2");
  // The address contains several colons, so port parsing has to split at the last one.
  std::shared_ptr<test::StubProxy> c_ = stub("c", "[::1]:3");
  // Has no address either, but its Direct type exempts it from the check that rejects empty_.
  std::shared_ptr<test::StubProxy> direct_ = stub("DIRECT", "", AdapterType::Direct);
  std::shared_ptr<test::StubProxy> select_ = stub("sel", "", AdapterType::Selector);
  std::shared_ptr<test::StubProxy> empty_ = stub("empty", "");
  common::DialContext ctx_;
};

// Expansion is checked without dialling: which hops remain, in what order, and which hop index an
// address error names.
TEST_F(RelayTest, Expansion) {
  select_->member = b_;
  auto inner = std::make_shared<RelayGroup>("inner", RelayChain{b_, c_});
  // Nothing is published in this cell. Expansion keeps or opens wrappers without looking up their
  // front proxy, so the cases work with no registry.
  auto cell = std::make_shared<common::DialerRegistryCell>();
  auto wrapper = std::make_shared<DialerProxyWrapper>(DialerProxyRef{"a", cell}, c_);
  // Wraps a relay instead of a single outbound, so expansion has to open it: after a, its hops b
  // and c take its place.
  auto wrapped_relay = std::make_shared<DialerProxyWrapper>(DialerProxyRef{"a", cell}, inner);
  auto wrapped_empty = std::make_shared<DialerProxyWrapper>(DialerProxyRef{"a", cell}, empty_);
  struct Case {
    const char* name;
    RelayChain hops;
    std::string want;
  };
  const Case cases[] = {
      {"plain", {a_, b_}, "a,b"},
      {"group becomes its member", {select_, a_}, "b,a"},
      {"nested relay is spliced", {a_, inner}, "a,b,c"},
      {"leading wrapper stays whole", {wrapper, a_}, "c,a"},
      {"later wrapper stays a wrapper", {a_, wrapper}, "a,c"},
      {"wrapper around a relay expands it", {a_, wrapped_relay}, "a,b,c"},
      {"DIRECT needs no address", {direct_, direct_}, "DIRECT,DIRECT"},
      {"no address first", {empty_, a_}, "relay chain failed at hop 0: Proxy error: relay: empty has no dialable address"},
      {"no address later", {a_, b_, empty_},
       "relay chain failed at hop 2: Proxy error: relay: empty has no dialable address"},
      {"wrapper around no address", {a_, wrapped_empty},
       "relay chain failed at hop 1: Proxy error: relay: empty has no dialable address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(expand_relay_chain(c.hops, {}, false)), c.want);
  }
  // The wrapper stays a wrapper object in the chain.
  auto chain = expand_relay_chain({a_, wrapper}, {}, false);
  // The wrapper reports the name of its inner outbound, so the name list shows "c" either way.
  // Only comparing the pointers proves that the wrapper was not replaced by c_.
  EXPECT_EQ(chain->at(1), wrapper);
}

TEST_F(RelayTest, RelaysNestSixteenLevelsDeep) {
  // level(0) = relay(a, b); level(n) = relay(a, level(n - 1)).
  auto nest = [&](int levels) {
    OutboundProxyPtr r = std::make_shared<RelayGroup>("r0", RelayChain{a_, b_});
    // Each level puts one more a in front of the previous relay, so nest(n) flattens to n + 2
    // hops.
    for (int i = 1; i <= levels; ++i) r = std::make_shared<RelayGroup>("r" + std::to_string(i), RelayChain{a_, r});
    return r;
  };
  // The outermost relay's hops hold 16 levels below it: accepted.
  auto ok = expand_relay_chain({a_, nest(15)}, {}, false);
  ASSERT_TRUE(ok) << ok.error().to_string();
  // nest(15) gives 15 + 2 = 17 hops, and the leading a makes 18.
  EXPECT_EQ(ok->size(), 18u);
  // One more level of nesting crosses the limit, so the two calls pin the boundary from both
  // sides.
  auto deep = expand_relay_chain({a_, nest(16)}, {}, false);
  ASSERT_FALSE(deep);
  // The depth error stands without a hop index, unlike the address errors in Expansion.
  EXPECT_EQ(deep.error().to_string(), "Proxy error: relay: group expansion exceeds depth 16");
}

// The metadata for a hop describes an internal TCP dial to the first addressable hop at or after
// the given index, not the user's connection.
TEST_F(RelayTest, HopMetadata) {
  common::Metadata conn = relay_group_to_host("dest.test", 443);
  common::Metadata probe = conn;
  // Only the inbound type is changed. The result must carry probe_origin although its own type
  // becomes Inner, so the origin has to be read before the type is replaced.
  probe.type = common::InboundType::Tunnel;
  // Index 1 is DIRECT, which has no address, so asking for it moves on to c at index 2. The last
  // entry has a port that is not a number.
  const RelayChain chain = {a_, direct_, c_, stub("d", "d.test:notaport")};
  struct Case {
    const char* name;
    std::size_t index;
    common::Metadata conn;
    std::string target;
    bool probe_origin;
  };
  const Case cases[] = {
      {"host", 0, conn, "a.test:1", false},
      {"DIRECT skipped, IPv6 split at the last colon", 1, conn, "[::1]:3", false},
      {"unparsable port is 0", 3, conn, "d.test:0", false},
      {"probe origin carried", 0, probe, "a.test:1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const common::Metadata m = relay_hop_metadata(chain, c.index, c.conn);
    EXPECT_EQ(test::fmt_target(m), c.target);
    EXPECT_EQ(m.type, common::InboundType::Inner);
    EXPECT_EQ(m.network, common::Network::Tcp);
    EXPECT_EQ(m.probe_origin, c.probe_origin);
  }
  // An address literal must arrive as a parsed IP without its brackets, which the formatted text
  // alone would not prove.
  EXPECT_EQ(relay_hop_metadata(chain, 2, conn).destinationIP, *common::parse_ip_addr("::1"));
  // No hop with an address: the connection's own metadata.
  EXPECT_EQ(relay_hop_metadata({direct_, direct_}, 1, conn), conn);
}

TEST_F(RelayTest, TcpThroughEveryHop) {
  select_->member = a_;
  // The relay stores the selector itself, not its member, so the member is looked up again for
  // each dial.
  RelayGroup relay("r", {select_, b_, c_});
  auto s = run(relay.dial_tcp(relay_group_to_host("dest.test", 80), ctx_));
  ASSERT_TRUE(s) << s.error().to_string();
  // The first dereference opens the expected, the second the boxed stream.
  auto& trace = dynamic_cast<test::TraceStream&>(**s).trace;
  // Each hop is given the address of the next one: a dials b, b is asked for c, and c is asked for
  // the real destination.
  EXPECT_EQ(trace, (std::vector<std::string>{"a>b.test:2", "b>[::1]:3", "c>dest.test:80"}));
  // One dial touches the selector once, even though the chain has three hops.
  EXPECT_EQ(select_->touches, 1);

  // Changing the selection changes the next dial's first hop.
  select_->member = b_;
  RelayGroup two("r2", {select_, c_});
  auto s2 = run(two.dial_tcp(relay_group_to_host("dest.test", 80), ctx_));
  EXPECT_EQ(dynamic_cast<test::TraceStream&>(**s2).trace.front(), "b>[::1]:3");

  // A health probe's dial does not count as use.
  common::Metadata probe = relay_group_to_host("dest.test", 80);
  // The flag must reach the selector's unwrap, because the stub decides from it whether to count
  // the touch.
  probe.probe_origin = true;
  const int before = select_->touches;
  ASSERT_TRUE(run(two.dial_tcp(probe, ctx_)));
  EXPECT_EQ(select_->touches, before);

  // DIRECT + DIRECT: hop 0 dials the connection's own destination.
  RelayGroup directs("dd", {direct_, direct_});
  ASSERT_TRUE(run(directs.dial_tcp(relay_group_to_host("dest.test", 80), ctx_)));
  // The same stub serves both hops, so front() is what hop 0 received and later entries belong to
  // hop 1.
  EXPECT_EQ(test::fmt_target(direct_->seen.front()), "dest.test:80");
}

TEST_F(RelayTest, TcpFailures) {
  // b is the second hop, so it fails while connecting over the stream that a has already opened,
  // and the error names hop 1.
  b_->fail = common::ProxyError::proxy("refused");
  RelayGroup relay("r", {a_, b_, c_});
  auto s = run(relay.dial_tcp(relay_group_to_host("dest.test", 80), ctx_));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), common::ProxyErrorKind::RelayChainFailed);
  EXPECT_EQ(s.error().to_string(), "relay chain failed at hop 1: Proxy error: refused");

  // b is still set to fail but is never reached: the chain stops at the first error, here at hop
  // 0.
  a_->fail = common::ProxyError::proxy("down");
  auto first = run(relay.dial_tcp(relay_group_to_host("dest.test", 80), ctx_));
  EXPECT_EQ(first.error().to_string(), "relay chain failed at hop 0: Proxy error: down");

  auto one = std::make_shared<RelayGroup>("one", RelayChain{c_});
  // The nested relay flattens to c alone, so x sits at index 1 of the expanded chain.
  RelayGroup short_chain("s", {one, stub("x", "")});
  auto r = run(short_chain.dial_tcp(relay_group_to_host("dest.test", 80), ctx_));
  EXPECT_EQ(r.error().to_string(), "relay chain failed at hop 1: Proxy error: relay: x has no dialable address");
  // Flattens to c twice. The same outbound may appear in a chain more than once.
  RelayGroup single("single", {one, one});
  EXPECT_TRUE(run(single.dial_tcp(relay_group_to_host("dest.test", 80), ctx_)));

  // A relay opens its own first connection, so being asked to run over an existing stream is
  // refused with its name.
  auto over = run(relay.connect_over(std::make_unique<test::TraceStream>(), {}, ctx_));
  EXPECT_EQ(over.error().to_string(), "Not supported: r: connect_over not supported");
}

TEST_F(RelayTest, UdpOnlyThroughOneExitHop) {
  // Both proxies support UDP, so the refusal of the two-proxy chain can only come from its length.
  a_->udp = true;
  b_->udp = true;
  struct Case {
    const char* name;
    RelayChain hops;
    bool ok;
  };
  auto no_udp = stub("n", "n.test:1");
  const Case cases[] = {
      {"DIRECT then a proxy", {direct_, a_}, true},
      {"two proxies", {a_, b_}, false},
      {"exit hop without UDP", {direct_, no_udp}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayGroup relay("r", c.hops);
    EXPECT_EQ(relay.support_udp({}), c.ok);
    auto conn = run(relay.dial_udp(relay_group_to_host("dns.test", 53), ctx_));
    // The stub has no packet connection set and succeeds with a null one, so only success or
    // failure is checked, not the connection itself.
    EXPECT_EQ(conn.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(conn.error().kind(), common::ProxyErrorKind::UdpNotSupported);
    }
  }
  // The exit hop receives the connection's own destination, not the address of a hop.
  EXPECT_EQ(test::fmt_target(a_->seen.back()), "dns.test:53");
}

TEST_F(RelayTest, WrapperDialsFrontThenInner) {
  auto cell = std::make_shared<common::DialerRegistryCell>();
  auto registry = std::make_shared<common::OutboundRegistry>();
  (*registry)["front"] = a_;
  // The map is complete before it is published, so a lookup through the cell never sees it half
  // filled.
  cell->publish(registry);
  DialerProxyWrapper wrapper(DialerProxyRef{"front", cell}, c_);
  // To the outside the wrapper looks like its inner outbound, not like the front proxy.
  EXPECT_EQ(wrapper.name(), "c");
  EXPECT_EQ(wrapper.addr(), "[::1]:3");
  EXPECT_FALSE(wrapper.support_udp({}));
  auto s = run(wrapper.dial_tcp(relay_group_to_host("dest.test", 80), ctx_));
  ASSERT_TRUE(s) << s.error().to_string();
  // The front dials the inner outbound's address, and the inner then connects over that stream to
  // the destination.
  EXPECT_EQ(dynamic_cast<test::TraceStream&>(**s).trace,
            (std::vector<std::string>{"a>[::1]:3", "c>dest.test:80"}));
  auto udp = run(wrapper.dial_udp(relay_group_to_host("dest.test", 80), ctx_));
  EXPECT_EQ(udp.error().to_string(), "UDP not supported by this relay chain");

  // Creating a wrapper with an unknown name succeeds; the missing entry is reported only when a
  // dial looks it up.
  DialerProxyWrapper lost(DialerProxyRef{"gone", cell}, c_);
  EXPECT_EQ(run(lost.dial_tcp(relay_group_to_host("dest.test", 80), ctx_)).error().to_string(),
            "Proxy error: dialer-proxy 'gone' is not in the proxy registry");
}

TEST_F(RelayTest, WrapperWhoseFrontGroupHoldsItselfStopsAtTheHopLimit) {
  // front = a group whose current member is the wrapper itself.
  auto cell = std::make_shared<common::DialerRegistryCell>();
  auto group = stub("grp", "", AdapterType::Selector);
  auto wrapper = std::make_shared<DialerProxyWrapper>(DialerProxyRef{"grp", cell}, c_);
  // This closes a loop of owning pointers: the group holds the wrapper, which reaches the group
  // again through the cell and its registry.
  group->member = wrapper;
  auto registry = std::make_shared<common::OutboundRegistry>();
  (*registry)["grp"] = group;
  cell->publish(registry);
  auto s = run(wrapper->dial_tcp(relay_group_to_host("dest.test", 80), ctx_));
  ASSERT_FALSE(s);
  // Searched for within the text, not compared whole, because the levels the error passes through
  // may add their own prefix.
  EXPECT_NE(s.error().to_string().find("dialer-proxy 'grp': chain exceeds 16 hops; a provider member or group is "
                                       "routing the dial back into itself"),
            std::string::npos)
      << s.error().to_string();
  // Each trip around the loop unwraps the group once, so 16 touches show that the dial stopped at
  // the limit.
  EXPECT_EQ(group->touches, 16);
  group->member = nullptr;  // break the ownership cycle
}

}  // namespace
}  // namespace vesk::proxy
