/*
 * Runs a SOCKS5 client adapter against a scripted server and checks the bytes it sends, the errors
 * it reports and the UDP connection it returns. The adapter dials through a pipe dialer; a spawned
 * task waits for the server end of that pipe, then reads, answers and records what it read. Both
 * sides run on the fixture's one event loop, so a test starts the server first, drives the dial
 * with run, and joins the server before it looks at the recorded bytes. The chained tests put a
 * stub proxy in front.
 */
#include "proxy/socks5/socks5_adapter.hpp"

#include <array>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "common/ip_addr_asio.hpp"
#include "proxy/dialer/front_proxy_dialer.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "outbound_fakes.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;

using common::ProxyErrorKind;
using common::SocketAddr;
using Bytes = std::vector<std::uint8_t>;

SocketAddr socks5_sa(const char* text) { return *common::parse_socket_addr(text); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes str(std::string_view s) { return {s.begin(), s.end()}; }

class Socks5AdapterTest : public vesk::test::AsyncTest {
 protected:
  std::shared_ptr<test::PipeDialer> dialer_ = std::make_shared<test::PipeDialer>();
  common::DialContext ctx_;

  // Fills only the options a test left unset. The dialer is read from the fixture at this moment,
  // so a test that replaces dialer_ must do so before it asks for an adapter.
  Socks5Adapter adapter(Socks5AdapterOptions o = {}) {
    if (o.name.empty()) o.name = "s5";
    if (o.server.empty()) o.server = "127.0.0.1";
    if (o.port == 0) o.port = 1080;
    if (!o.dialer) o.dialer = dialer_;
    return Socks5Adapter(std::move(o));
  }

  // A scripted server: for each step, read that many bytes (recorded), then
  // write the reply. After the script the server end stays open until the
  // test ends, unless `close_after`.
  struct Step {
    std::size_t read;
    Bytes reply;
  };
  // The caller's vector is filled while the task runs: it must outlive the task, and its contents
  // are complete only after a join.
  common::TaskHandle<void> serve(std::vector<Step> script, std::vector<Bytes>& seen) {
    return common::spawn(io_.get_executor(), run_script(std::move(script), &seen));
  }
  asio::awaitable<void> run_script(std::vector<Step> script, std::vector<Bytes>* seen) {
    while (dialer_->servers.empty()) co_await asio::post(io_.get_executor(), asio::use_awaitable);
    auto& s = *dialer_->servers.back();
    for (const auto& step : script) {
      seen->push_back(co_await vesk::test::read_exact(s, step.read));
      if (!step.reply.empty()) co_await vesk::test::write_all(s, step.reply);
    }
  }
};

common::Metadata socks5_to_host(std::string host, std::uint16_t port, common::Network net = common::Network::Tcp) {
  common::Metadata m;
  m.network = net;
  m.host = common::ShortText(host);
  m.destinationPort = port;
  return m;
}

TEST_F(Socks5AdapterTest, ConnectWithSplitRepliesAndEveryBoundAddressKind) {
  // Version 5, command 1 (connect), a reserved zero, address type 3 with the name's length, the
  // name, and the port high byte first: 4 + 1 + 6 + 2 = 13 bytes.
  const Bytes request = cat({{5, 1, 0, 3, 6}, str("a.test"), {0, 80}});
  struct Case {
    const char* name;
    bool creds;
    Bytes method;
    Bytes reply;
  };
  Bytes v6_reply = {5, 0, 0, 4};
  v6_reply.resize(4 + 18, 0);
  const Case cases[] = {
      {"no auth, IPv4 bound", false, {5, 0}, {5, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"credentials but server picks no auth", true, {5, 0}, {5, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"IPv6 bound", false, {5, 0}, v6_reply},
      {"domain bound", false, {5, 0}, cat({{5, 0, 0, 3, 4}, str("bind"), {0, 1}})},
      {"empty domain bound", false, {5, 0}, {5, 0, 0, 3, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies reach the client one byte per read.
    dialer_ = std::make_shared<test::PipeDialer>(vesk::test::PipeOptions{},
                                                 vesk::test::PipeOptions{.max_read_chunk = 1});
    auto a = c.creds ? adapter({.credentials = ProxyCredentials{"u", "p"}}) : adapter();
    std::vector<Bytes> seen;
    // With credentials two methods are offered, 0 (none) and 2 (user and password); without them
    // only 0.
    const Bytes greeting = c.creds ? Bytes{5, 2, 0, 2} : Bytes{5, 1, 0};
    // "data" follows the reply in the same write. The read after the dial must find it whole, so
    // the handshake may take exactly the reply's bytes and not one of the tunnel's.
    auto server = serve({{greeting.size(), c.method},
                         {request.size(), cat({c.reply, str("data")})}},
                        seen);
    auto result = run(a.dial_tcp(socks5_to_host("a.test", 80), ctx_));
    run(server.join());
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(seen[0], greeting);
    EXPECT_EQ(seen[1], request);
    EXPECT_EQ(test::text_of(run(vesk::test::read_exact(**result, 4))), "data");
  }
}

TEST_F(Socks5AdapterTest, UserPasswordSubNegotiation) {
  auto a = adapter({.credentials = ProxyCredentials{"alice", "pw"}});
  for (std::uint8_t status : {0, 1}) {
    SCOPED_TRACE(int{status});
    std::vector<Bytes> seen;
    // The login is 10 bytes: version, length 5, alice, length 2, pw. Status 0 accepts it.
    std::vector<Step> script = {{4, {5, 2}}, {1 + 1 + 5 + 1 + 2, {0x01, status}}};
    // A refused client sends no request, so a third step would wait for 13 bytes that never come.
    if (status == 0) script.push_back({13, {5, 0, 0, 1, 0, 0, 0, 0, 0, 0}});
    auto server = serve(script, seen);
    auto result = run(a.dial_tcp(socks5_to_host("a.test", 80), ctx_));
    run(server.join());
    EXPECT_EQ(seen[1], cat({{1, 5}, str("alice"), {2}, str("pw")}));
    if (status == 0) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ProxyErrorKind::AuthFailed);
    }
    dialer_->servers.clear();
  }
}

TEST_F(Socks5AdapterTest, FailuresStopAtTheFirstBadByte) {
  const Bytes request = cat({{5, 1, 0, 3, 6}, str("a.test"), {0, 80}});
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::string want;
  };
  // Every script starts with 3 bytes because no credentials are set: version, one method, 0. That
  // is also why method 2 in a reply is an error here.
  const Case cases[] = {
      // Only the head is sent: the bound address must not be waited for.
      {"REP 5", {{3, {5, 0}}, {request.size(), {5, 5, 0, 1}}}, "SOCKS5 connect failed with reply code 0x05"},
      {"version 4", {{3, {4, 0}}}, "Proxy error: socks5: unexpected version byte 0x04 in method selection"},
      {"no acceptable method", {{3, {5, 0xFF}}}, "SOCKS5: no acceptable authentication method"},
      {"user/pass not offered", {{3, {5, 2}}}, "Proxy error: socks5: server selected method 0x02 that was not offered"},
      {"unknown bound ATYP", {{3, {5, 0}}, {request.size(), {5, 0, 0, 9}}},
       "Proxy error: socks5: unknown atyp 0x09 in response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> seen;
    auto a = adapter();
    auto server = serve(c.script, seen);
    auto result = run(a.dial_tcp(socks5_to_host("a.test", 80), ctx_));
    run(server.join());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.want);
    dialer_->servers.clear();
  }
}

TEST_F(Socks5AdapterTest, LengthChecksComeBeforeAnyConnection) {
  struct Case {
    const char* name;
    ProxyCredentials creds;
    std::string host;
    std::string want;
  };
  // Each of these is sent behind a one-byte length, so 255 is the most that fits; 256 would wrap
  // to 0.
  const Case cases[] = {
      {"256-byte user", {std::string(256, 'u'), "p"}, "a.test",
       "Proxy error: socks5: username too long (256 bytes, max 255 per RFC 1929)"},
      {"256-byte password", {"u", std::string(256, 'p')}, "a.test",
       "Proxy error: socks5: password too long (256 bytes, max 255 per RFC 1929)"},
      {"256-byte host", {"u", "p"}, std::string(256, 'h'),
       "Proxy error: socks5: hostname too long (256 bytes, max 255 per protocol)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = adapter({.credentials = c.creds});
    auto result = run(a.dial_tcp(socks5_to_host(c.host, 80), ctx_));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.want);
    EXPECT_TRUE(dialer_->dials.empty());
  }
  // 255 bytes each pass the checks and are sent.
  auto a = adapter({.credentials = ProxyCredentials{std::string(255, 'u'), std::string(255, 'p')}});
  std::vector<Bytes> seen;
  // 3 + 255 + 255 = 513: a version byte, two length bytes and both strings. Status 1 refuses the
  // login, so the script can end here without a connect step; two recorded reads show that the
  // long strings went out in full.
  auto server = serve({{4, {5, 2}}, {3 + 255 + 255, {1, 1}}}, seen);
  auto result = run(a.dial_tcp(socks5_to_host("a.test", 80), ctx_));
  run(server.join());
  EXPECT_EQ(seen.size(), 2u);
}

// A UDP socket on 127.0.0.1 playing the relay.
struct Relay {
  explicit Relay(asio::io_context& io) : socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::uint16_t port() const { return socket.local_endpoint().port(); }
  asio::ip::udp::socket socket;
};

// The success head for an IPv4 address, then the address and the port high byte first: 5000
// becomes 0x13, 0x88.
Bytes associate_reply(std::uint16_t port, std::initializer_list<std::uint8_t> ip = {0, 0, 0, 0}) {
  Bytes r = {5, 0, 0, 1};
  r.insert(r.end(), ip);
  r.push_back(static_cast<std::uint8_t>(port >> 8));
  r.push_back(static_cast<std::uint8_t>(port));
  return r;
}

TEST_F(Socks5AdapterTest, UdpAssociateDirectModeToTheServersAddress) {
  Relay relay(io_);
  auto a = adapter({.udp = true});
  std::vector<Bytes> seen;
  // The server announces 0.0.0.0: the relay is the server's own address.
  auto server = serve({{3, {5, 0}}, {10, associate_reply(relay.port())}}, seen);
  auto conn = run(a.dial_udp(socks5_to_host("dns.test", 53, common::Network::Udp), ctx_));
  run(server.join());
  ASSERT_TRUE(conn) << conn.error().to_string();
  EXPECT_EQ(seen[1], (Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));

  // Every datagram names the dial's domain, whatever target send_to gets.
  EXPECT_EQ(run((*conn)->send_to(asio::buffer("q", 1), socks5_sa("9.9.9.9:1"))).value(), 1u);
  std::array<std::uint8_t, 64> buf{};
  asio::ip::udp::endpoint from;
  const std::size_t n = relay.socket.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), cat({{0, 0, 0, 3, 8}, str("dns.test"), {0, 53}, str("q")}));

  // A malformed datagram (FRAG 1) is skipped; the next one is returned with
  // the source written in its header.
  relay.socket.send_to(asio::buffer(Bytes{0, 0, 1, 1, 1, 2, 3, 4, 0, 53, 'x'}), from);
  relay.socket.send_to(asio::buffer(Bytes{0, 0, 0, 1, 1, 2, 3, 4, 0, 53, 'o', 'k'}), from);
  vesk::test::LogCapture logs;
  // Both datagrams are already in the socket: a single call has to pass over the first and return
  // the second, with the 10 header bytes gone from the buffer.
  auto got = run((*conn)->recv_from(asio::buffer(buf)));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->source, socks5_sa("1.2.3.4:53"));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->len), "ok");
  EXPECT_TRUE(logs.contains("socks5 udp: dropping malformed relay datagram: socks5: fragmented UDP datagram not supported"));

  // close ends the control connection: the server reads its end.
  ASSERT_TRUE((*conn)->close());
  // Returns only at the end of the stream, so a close that left the control connection open would
  // hang here.
  auto tail = run(vesk::test::read_to_end(*dialer_->servers.back()));
  EXPECT_TRUE(tail.empty());
}

TEST_F(Socks5AdapterTest, UdpRefusals) {
  Relay relay(io_);
  auto off = adapter();
  auto r1 = run(off.dial_udp(socks5_to_host("x.test", 53, common::Network::Udp), ctx_));
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().to_string(), "Not supported: socks5: UDP ASSOCIATE not enabled (set `udp: true`)");
  EXPECT_FALSE(off.support_udp({}));

  auto on = adapter({.udp = true});
  auto r2 = run(on.dial_udp(socks5_to_host(std::string(256, 'd'), 53, common::Network::Udp), ctx_));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().to_string(), "Not supported: socks5: domain UDP target exceeds ATYP_DOMAIN length");
  // Covers both refusals above, and has to stand before the loop, whose cases do dial.
  EXPECT_TRUE(dialer_->dials.empty());

  struct Case {
    const char* name;
    Bytes reply;
    std::string want;
  };
  // None of these replies leads to a relay. The last stops at length 0: the client must give up
  // there and not wait for a port, though the same empty name is accepted in a connect reply.
  const Case cases[] = {
      {"port 0", associate_reply(0, {127, 0, 0, 1}), "Proxy error: socks5: server advertised unusable relay Addr(127.0.0.1:0)"},
      {"REP 1", {5, 1, 0, 1}, "SOCKS5 connect failed with reply code 0x01"},
      {"empty domain", {5, 0, 0, 3, 0}, "Proxy error: socks5: empty domain in UDP associate reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> seen;
    auto server = serve({{3, {5, 0}}, {10, c.reply}}, seen);
    auto r = run(on.dial_udp(socks5_to_host("x.test", 53, common::Network::Udp), ctx_));
    run(server.join());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.want);
    dialer_->servers.clear();
  }
}

// The front of a chained SOCKS5 outbound: a stub whose TCP dial is a pipe
// to the scripted server and whose UDP dial is a scripted packet connection.
class Socks5ChainedTest : public Socks5AdapterTest {
 protected:
  void SetUp() override {
    front_ = test::stub("front", "front.test:1");
    front_->udp = true;
    front_->udp_conn = conn_;
    // Hands the front's TCP dial to the inherited pipe dialer, so serve works unchanged for the
    // chained tests.
    front_->on_dial = [this](const common::Metadata& m, common::DialContext& ctx)
        -> asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> {
      std::string host(m.host.view());
      auto s = co_await dialer_->dial_host(ctx, std::move(host), m.destinationPort, m.pass_through);
      co_return common::into_tunnel_stream(std::move(*s));
    };
    auto registry = std::make_shared<common::OutboundRegistry>();
    (*registry)["front"] = front_;
    // front_dialer_ was built with the cell while it was still empty; it finds "front" by name
    // through the cell, so publishing now is early enough.
    cell_->publish(registry);
  }

  // Must stay above front_dialer_: members are initialised in declaration order, and that
  // initialiser copies this pointer.
  std::shared_ptr<common::DialerRegistryCell> cell_ = std::make_shared<common::DialerRegistryCell>();
  std::shared_ptr<test::ScriptedPacketConn> conn_ = std::make_shared<test::ScriptedPacketConn>();
  std::shared_ptr<test::StubProxy> front_;
  TcpDialerPtr front_dialer_ =
      std::make_shared<FrontProxyTcpDialer>(DialerProxyRef{"front", cell_});
};

TEST_F(Socks5ChainedTest, DatagramsGoThroughTheFrontAndForeignOnesAreDropped) {
  auto a = adapter({.server = "s5.test", .dialer = front_dialer_, .udp = true});
  EXPECT_TRUE(a.support_udp({}));
  std::vector<Bytes> seen;
  auto server = serve({{3, {5, 0}}, {10, associate_reply(5000, {10, 0, 0, 7})}}, seen);
  // With no host in the metadata the datagrams carry the address given to send_to, unlike the
  // direct test, where the dial's domain wins.
  auto conn = run(a.dial_udp(socks5_to_host("", 0, common::Network::Udp), ctx_));
  run(server.join());
  ASSERT_TRUE(conn) << conn.error().to_string();
  // The control connection reached the server through the front.
  EXPECT_EQ(front_->seen[0].host.view(), "s5.test");
  EXPECT_EQ(front_->seen[0].type, common::InboundType::Inner);
  EXPECT_EQ(front_->seen[1].destinationIP, *common::parse_ip_addr("10.0.0.7"));

  ASSERT_TRUE(run((*conn)->send_to(asio::buffer("hi", 2), socks5_sa("1.1.1.1:53"))));
  ASSERT_EQ(conn_->sent.size(), 1u);
  EXPECT_EQ(conn_->sent[0].target, socks5_sa("10.0.0.7:5000"));
  EXPECT_EQ(conn_->sent[0].bytes, cat({{0, 0, 0, 1, 1, 1, 1, 1, 0, 53}, str("hi")}));

  vesk::test::LogCapture logs;
  const Bytes reply = {0, 0, 0, 1, 1, 1, 1, 1, 0, 53, 'r'};
  conn_->deliver(reply, socks5_sa("10.0.0.8:5000"));                // foreign host
  conn_->deliver(reply, socks5_sa("[::ffff:10.0.0.7]:5000"));       // the relay, IPv4-mapped
  std::array<std::uint8_t, 64> buf{};
  // The first packet is skipped and the second accepted: an IPv4-mapped source has to compare
  // equal to the plain IPv4 relay address, or true replies would be dropped.
  auto got = run((*conn)->recv_from(asio::buffer(buf)));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->len, 1u);
  EXPECT_TRUE(logs.contains("socks5 udp: dropped chained datagram from 10.0.0.8:5000 (expected 10.0.0.7:5000)"));

  // The scripted connection now reports one byte less than it was given, 11 of the 10 + 2, which
  // must be an error and not a partial success.
  conn_->short_write = true;
  auto short_write = run((*conn)->send_to(asio::buffer("hi", 2), socks5_sa("1.1.1.1:53")));
  ASSERT_FALSE(short_write);
  EXPECT_EQ(short_write.error().to_string(), "Proxy error: socks5 udp: short write on chained conn (11 < 12)");
  conn_->short_write = false;
  // With its 10-byte header this payload makes 65536 bytes, one more than 16 bits can hold.
  Bytes huge(65536 - 10, 0);
  auto too_big = run((*conn)->send_to(asio::buffer(huge), socks5_sa("1.1.1.1:53")));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().to_string(), "Proxy error: socks5 udp: 65536B datagram exceeds the u16 frame limit");

  ASSERT_TRUE((*conn)->close());
  EXPECT_EQ(conn_->closes, 1);
}

TEST_F(Socks5ChainedTest, FrontWithoutUdpIsRefusedBeforeDialing) {
  // The registry holds this same object, so the change is seen without publishing again.
  front_->udp = false;
  auto a = adapter({.dialer = front_dialer_, .udp = true});
  EXPECT_FALSE(a.support_udp({}));
  auto r = run(a.dial_udp(socks5_to_host("x.test", 53, common::Network::Udp), ctx_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Not supported: socks5: `dialer-proxy` front cannot carry UDP (unsupported or unresolvable); refusing "
            "to leak the real source path (front)");
  EXPECT_TRUE(front_->seen.empty());
}

}  // namespace
}  // namespace vesk::proxy
