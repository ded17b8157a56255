/*
 * Plays a SOCKS5 client at one end of a pipe while handle_socks5 serves the other, and checks
 * exact reply bytes and log lines. start spawns the server on the shared io_context; run drives
 * that context until one client step is done, run_until until a condition holds. UDP tests request
 * an association over the pipe, read the relay's port from the reply and then send datagrams over
 * loopback sockets. The association ends with the control pipe, so a test must keep its client
 * alive. Socks5AssociationTest builds on this with an outbound whose dials and connections the
 * test controls.
 */
#include "listener/socks5/socks5_inbound.hpp"

#include "common/asio_frame_warning.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/async/notify.hpp"
#include "common/async/task.hpp"
#include "common/ip_addr_asio.hpp"
#include "proxy/outbound_fakes.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/stream_pipe.hpp"
#include "tunnel/routing_state.hpp"
#include "tunnel/tunnel_fakes.hpp"

namespace vesk::listener::socks5 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes `a` by value, so a chain of + keeps growing one temporary instead of copying the left side
// at each step.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using Client = std::unique_ptr<test::PipeStream>;

// `bytes` is a value because the coroutine frame must own it across suspension; callers pass
// temporaries. `s` is a reference and has to outlive the coroutine.
asio::awaitable<void> write_bytes(Client& s, Bytes bytes) {
  auto write = test::write_all(*s, bytes);
  co_await std::move(write);
}

asio::awaitable<Bytes> read_n(Client& s, std::size_t n) {
  auto read = test::read_exact(*s, n);
  co_return co_await std::move(read);
}

// Everything the server writes until it closes.
asio::awaitable<Bytes> read_to_eof(Client& s) {
  // Finishes when the server closes its end, so a test that awaits this also proves the close.
  auto read = test::read_to_end(*s);
  co_return co_await std::move(read);
}

// Sends one byte per `gap`, as a client on a slow link would.
asio::awaitable<void> drip(Client& s, Bytes bytes, Clock::duration gap) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::uint8_t b : bytes) {
    // The wait comes before the write, the first one included, so n bytes take at least n times
    // `gap`.
    timer.expires_after(gap);
    co_await timer.async_wait(asio::use_awaitable);
    const Bytes one{b};
    // A failed write means the server has closed the connection, which the deadline test expects.
    // Returning normally lets that test join the task without an error.
    try {
      auto write = test::write_all(*s, one);
      co_await std::move(write);
    } catch (const common::IoError&) {
      co_return;
    }
  }
}

// The loop has no exit of its own: it ends when the socket is destroyed and the pending receive
// throws.
asio::awaitable<void> udp_echo(udp::socket& s) {
  std::array<std::uint8_t, 2048> buf{};
  for (;;) {
    udp::endpoint from;
    const std::size_t n = co_await s.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    co_await s.async_send_to(asio::buffer(buf.data(), n), from, asio::use_awaitable);
  }
}

// Takes a single datagram and shrinks the buffer to its length, so a comparison also checks where
// the datagram ends.
asio::awaitable<Bytes> receive(udp::socket& s) {
  Bytes b(2048);
  const std::size_t n = co_await s.async_receive(asio::buffer(b), asio::use_awaitable);
  b.resize(n);
  co_return b;
}

// Version 5, one method offered, and that method is 0x00, no authentication. The server's answer
// to it is 05 00.
const Bytes kNoAuthGreeting{0x05, 0x01, 0x00};

// The SOCKS5 form of an IPv4 endpoint: type 0x01, four address bytes, then the port with its high
// byte first, so port 443 ends in 1, 187. to_v4 throws for an IPv6 endpoint.
Bytes v4_address(const udp::endpoint& e) {
  const auto a = e.address().to_v4().to_bytes();
  return Bytes{0x01, a[0], a[1], a[2], a[3], static_cast<std::uint8_t>(e.port() >> 8),
               static_cast<std::uint8_t>(e.port())};
}

// Who must log in: the skip-auth prefixes only matter once users exist,
// and they never cover an address of the other family.
TEST(Socks5Login, UsersAndSkipPrefixes) {
  // Has a user table, but an empty one, which must count the same as no settings at all.
  config::InboundAuthSettings none{std::make_shared<common::InboundUsers>(),
                                   std::make_shared<std::vector<common::IpNet>>()};
  config::InboundAuthSettings alice{
      std::make_shared<common::InboundUsers>(common::InboundUsers{{"alice", "secret"}}),
      std::make_shared<std::vector<common::IpNet>>(std::vector{*common::parse_ip_net("10.0.0.0/8")})};
  struct Row {
    const char* name;
    const config::InboundAuthSettings* auth;
    const char* client;
    bool login;
  };
  const Row rows[] = {
      {"no settings", nullptr, "127.0.0.1", false},
      {"an empty user table requires nothing", &none, "10.0.0.1", false},
      {"users configured", &alice, "127.0.0.1", true},
      {"a client in a skip-auth prefix", &alice, "10.1.2.3", false},
      {"an IPv4 prefix does not cover an IPv4-mapped client", &alice, "::ffff:10.1.2.3", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const common::InboundUsers* users = socks5_login_users(row.auth, *common::parse_ip_addr(row.client));
    // Compares pointers: a required login returns the very table of the settings, and null means
    // no login. row.auth is read just for rows that expect a login, so the row without settings is
    // not dereferenced.
    EXPECT_EQ(users, row.login ? row.auth->users.get() : nullptr);
  }
}

class Socks5InboundTest : public test::AsyncTest {
 protected:
  // Aborting only asks the server to stop; the loop must run again for its coroutine to unwind,
  // and that has to happen here, while tunnel_ and the other members still exist. restart is
  // needed because an io_context that ran out of work returns at once from run_for.
  ~Socks5InboundTest() override {
    server_.abort();
    io_.restart();
    io_.run_for(2s);
  }

  // start serves one end of a pipe as a connection from `peer_` accepted
  // on `local_`; the test is the client at the other end.
  Client start(Socks5Options options = {}) {
    // peer_ and local_ are read here, so a test that wants other addresses sets them before
    // calling start. A second call would replace server_, the one handle the destructor aborts.
    auto pair = test::make_pipe();
    InboundContext ctx{.stream = std::move(pair.b), .peer = peer_, .local = local_, .name = "in", .tunnel = tunnel_,
                       .inbound_port = 7890};
    server_ = common::spawn(io_.get_executor(), handle_socks5(std::move(ctx), options));
    return std::move(pair.a);
  }

  // Runs the io_context until `done` holds.
  template <class F>
  void run_until(F done) {
    const auto give_up = Clock::now() + 5s;
    while (!done()) {
      // A failed ASSERT returns from run_until, not from the test that called it, which carries
      // on.
      ASSERT_LT(Clock::now(), give_up) << "condition never held";
      io_.restart();
      // The 50 ms limit gets `done` and the deadline checked again even when no handler is due.
      io_.run_one_for(50ms);
    }
  }

  // Must stay above tunnel_: members are initialised in the order of declaration, and the
  // initialiser of tunnel_ stores this pointer in the resolver slot.
  std::shared_ptr<tunnel::test::FakeResolver> resolver_ = std::make_shared<tunnel::test::FakeResolver>();
  tunnel::TunnelPtr tunnel_ = [this] {
    auto slot = std::make_shared<tunnel::ResolverSlot>();
    slot->store(resolver_);
    tunnel::TunnelOptions options;
    options.resolver = slot;
    return tunnel::Tunnel::create(std::move(options));
  }();
  common::SocketAddr peer_ = *common::parse_socket_addr("127.0.0.1:40001");
  // Holds either an address or the error text from looking it up; a test puts an error here to
  // play a failed lookup.
  std::expected<common::SocketAddr, std::string> local_ = *common::parse_socket_addr("127.0.0.1:7890");
  common::TaskHandle<void> server_;
};

TEST_F(Socks5InboundTest, RefusedGreetingIsClosedWithoutReplyAndLogged) {
  test::LogCapture logs("debug");
  Client client = start();
  run(write_bytes(client, {0x04, 0x01, 0x00, 0x50, 127, 0, 0, 1, 0x00}));
  EXPECT_EQ(run(read_to_eof(client)), Bytes{});
  EXPECT_TRUE(logs.contains("DEBUG vesk_listener::socks5: SOCKS5 error from " + peer_.to_string() +
                            ": invalid SOCKS version"));
}

TEST_F(Socks5InboundTest, SlowHandshakeHitsTheOneDeadline) {
  test::LogCapture logs("debug");
  // The 13 bytes need 780 ms. By 400 ms about six have arrived: the greeting, complete at 180 ms,
  // and the start of the request.
  Client client = start(Socks5Options{.handshake_timeout = 400ms});
  const auto started = Clock::now();
  // Every byte arrives long before a per-read limit would matter, yet the
  // whole handshake (13 bytes, 60 ms apart) takes longer than the deadline.
  auto dripping = common::spawn(
      io_.get_executor(), drip(client, kNoAuthGreeting + Bytes{0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x00, 0x50}, 60ms));
  // The greeting was answered, but the unfinished request gets no reply before the close.
  EXPECT_EQ(run(read_to_eof(client)), (Bytes{0x05, 0x00}));
  // Measured before the join, which waits for drip to notice the close. The join itself is needed
  // because drip holds a reference to `client`.
  const auto took = Clock::now() - started;
  (void)run(dripping.join());
  EXPECT_GE(took, 400ms);
  // Ending before the last byte was due shows that the deadline closed the connection, not the end
  // of the input.
  EXPECT_LT(took, 13 * 60ms);
  EXPECT_TRUE(logs.contains("SOCKS5 error from " + peer_.to_string() + ": SOCKS5 handshake timed out"));
}

TEST_F(Socks5InboundTest, ConnectIsAnsweredBeforeTheDial) {
  test::LogCapture logs("debug");
  // A port with nothing listening: the dial fails after the reply went out.
  tcp::acceptor closed(io_, {asio::ip::address_v4::loopback(), 0});
  // Binding to port 0 lets the system choose a free port, which is noted before the acceptor
  // closes.
  const std::uint16_t port = closed.local_endpoint().port();
  closed.close();
  Client client = start();
  // Address type 0x03 is a name: a length byte, 9 here, then the letters and the port. The mixed
  // case must appear lower-cased in the log line below.
  run(write_bytes(client, kNoAuthGreeting + Bytes{0x05, 0x01, 0x00, 0x03, 0x09} + Bytes{'L', 'o', 'C', 'a', 'L',
                                                                                         'h', 'O', 's', 'T'} +
                              Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}));
  EXPECT_EQ(run(read_to_eof(client)), (Bytes{0x05, 0x00, 0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(logs.contains("DEBUG vesk_listener::socks5: SOCKS5 CONNECT to localhost:" + std::to_string(port)));
}

TEST_F(Socks5InboundTest, UdpAssociationRelaysPerDestinationAndEndsWithTheControlConnection) {
  test::LogCapture logs("debug");
  udp::socket echo(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  common::spawn(io_.get_executor(), udp_echo(echo)).detach();
  resolver_->forward["echo.test"] = "127.0.0.1";

  Client client = start();
  run(write_bytes(client, kNoAuthGreeting + Bytes{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  // Two bytes for the method choice and ten for the reply to the request.
  const Bytes reply = run(read_n(client, 12));
  ASSERT_EQ(Bytes(reply.begin(), reply.begin() + 6), (Bytes{0x05, 0x00, 0x05, 0x00, 0x00, 0x01}));
  ASSERT_EQ(Bytes(reply.begin() + 6, reply.begin() + 10), (Bytes{127, 0, 0, 1}));
  // The port has its high byte first: 0x9C, 0x41 gives 40001.
  const udp::endpoint relay(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(reply[10] << 8 | reply[11]));

  udp::socket udp_client(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Two reserved bytes and fragment number 0, then the destination. Answers carry their source in
  // the same place, so an echo comes back with an identical header.
  const Bytes header = Bytes{0, 0, 0} + v4_address(echo.local_endpoint());
  udp_client.send_to(asio::buffer(header + Bytes{'p', 'i', 'n', 'g'}), relay);
  EXPECT_EQ(run(receive(udp_client)), (header + Bytes{'p', 'i', 'n', 'g'}));

  // A name: lower-cased into one session, resolved before routing; the
  // answer names the address it came from.
  const std::uint16_t echo_port = echo.local_endpoint().port();
  const Bytes port_bytes{static_cast<std::uint8_t>(echo_port >> 8), static_cast<std::uint8_t>(echo_port)};
  udp_client.send_to(asio::buffer(Bytes{0, 0, 0, 3, 9, 'E', 'c', 'h', 'o', '.', 'T', 'E', 'S', 'T'} + port_bytes +
                                  Bytes{'a'}),
                     relay);
  EXPECT_EQ(run(receive(udp_client)), (header + Bytes{'a'}));
  udp_client.send_to(asio::buffer(Bytes{0, 0, 0, 3, 9, 'e', 'c', 'h', 'o', '.', 't', 'e', 's', 't'} + port_bytes +
                                  Bytes{'b'}),
                     relay);
  EXPECT_EQ(run(receive(udp_client)), (header + Bytes{'b'}));
  EXPECT_TRUE(logs.contains("pre_resolve: echo.test -> 127.0.0.1"));

  // A name that does not resolve ends its own session only.
  udp_client.send_to(asio::buffer(Bytes{0, 0, 0, 3, 7, 'n', 'o', '.', 't', 'e', 's', 't', 0, 53, 'x'}), relay);
  // The client gets no datagram about the failure, so the log is the only sign to wait for.
  run_until([&] { return logs.contains("dst_ip not resolved for no.test:53"); });
  EXPECT_TRUE(logs.contains("SOCKS5 UDP session to no.test:53: dst_ip not resolved for no.test:53"));

  // The first datagram bound the association to its sender.
  udp::socket other(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The datagram itself is well formed; its source port is all that sets it apart.
  other.send_to(asio::buffer(header + Bytes{'z'}), relay);
  run_until([&] { return logs.contains("association is bound to"); });
  EXPECT_TRUE(logs.contains("SOCKS5 UDP ignoring source " +
                            common::from_asio_endpoint(other.local_endpoint()).to_string() +
                            ": association is bound to " +
                            common::from_asio_endpoint(udp_client.local_endpoint()).to_string()));
  // Malformed datagrams are dropped one by one.
  udp_client.send_to(asio::buffer(Bytes{0, 0, 1, 1}), relay);
  run_until([&] { return logs.contains("fragmented UDP datagram not supported"); });
  // Getting `c` back as the next datagram shows that the association survived and that the dropped
  // datagrams produced no answer.
  udp_client.send_to(asio::buffer(header + Bytes{'c'}), relay);
  EXPECT_EQ(run(receive(udp_client)), (header + Bytes{'c'}));

  client.reset();
  run_until([&] { return server_.is_finished(); });
  // The three are the literal address, echo.test, shared by both spellings, and no.test, which is
  // still counted although it failed.
  EXPECT_TRUE(logs.contains("SOCKS5 UDP ASSOCIATE from " + peer_.to_string() + " closed; tearing down 3 sessions"));
}

TEST_F(Socks5InboundTest, DualStackListenerRelaysForIpv4Clients) {
  udp::socket echo(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  common::spawn(io_.get_executor(), udp_echo(echo)).detach();
  // An IPv6 socket open to IPv4 sees its IPv4 client, and itself, as
  // ::ffff:127.0.0.1.
  peer_ = *common::parse_socket_addr("[::ffff:127.0.0.1]:40001");
  local_ = *common::parse_socket_addr("[::ffff:127.0.0.1]:7890");
  Client client = start();

  // The relay speaks IPv4 to it, and takes its datagrams as the peer's.
  run(write_bytes(client, kNoAuthGreeting + Bytes{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  const Bytes reply = run(read_n(client, 12));
  ASSERT_EQ(Bytes(reply.begin(), reply.begin() + 10), (Bytes{0x05, 0x00, 0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1}));
  const udp::endpoint relay(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(reply[10] << 8 | reply[11]));
  udp::socket udp_client(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const Bytes header = Bytes{0, 0, 0} + v4_address(echo.local_endpoint());
  udp_client.send_to(asio::buffer(header + Bytes{'v', '4'}), relay);
  EXPECT_EQ(run(receive(udp_client)), (header + Bytes{'v', '4'}));
}

TEST_F(Socks5InboundTest, AssociationWithoutALocalAddressEndsUnanswered) {
  test::LogCapture logs("debug");
  // The text comes back unchanged at the end of the log line checked below.
  local_ = std::unexpected(std::string("Bad file descriptor"));
  Client client = start();
  run(write_bytes(client, kNoAuthGreeting + Bytes{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  // Only the method choice was written.
  EXPECT_EQ(run(read_to_eof(client)), (Bytes{0x05, 0x00}));
  EXPECT_TRUE(logs.contains("DEBUG vesk_listener::socks5: SOCKS5 UDP ASSOCIATE error from " + peer_.to_string() +
                            ": Bad file descriptor"));
}

// ScriptedUdpOutbound: every dial yields a fresh scripted packet connection,
// kept in `conns`; while `hold` is set, dials wait for release().
class ScriptedUdpOutbound final : public proxy::test::StubProxy {
 public:
  // The fixture switches the tunnel to mode Global, and this outbound, named GLOBAL and marked as
  // able to carry UDP, then receives its sessions.
  ScriptedUdpOutbound() : StubProxy("GLOBAL", common::AdapterType::Selector, "") { udp = true; }

  asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
      const common::Metadata&, common::DialContext&) override {
    // Counted before the wait, so a held dial already shows in `dials` while `conns` is still
    // empty.
    ++dials;
    if (hold) {
      auto wait = released_.notified();
      co_await std::move(wait);
    }
    auto conn = std::make_shared<proxy::test::ScriptedPacketConn>();
    conns.push_back(conn);
    co_return conn;
  }
  // Clearing `hold` first lets later dials through without waiting. notify_one wakes a single
  // waiter, so a test should hold no more than one dial at a time.
  void release() {
    hold = false;
    released_.notify_one();
  }

  std::vector<std::shared_ptr<proxy::test::ScriptedPacketConn>> conns;
  int dials = 0;
  bool hold = false;

 private:
  common::Notify released_;
};

std::string socks5_inbound_text_of(const Bytes& b) { return {b.begin(), b.end()}; }

// Sessions of a live association, all routed (mode Global) to an outbound
// whose packet connections the test drives.
class Socks5AssociationTest : public Socks5InboundTest {
 protected:
  // Routing and mode are set before the handshake, so they are in place for the first datagram.
  // When the constructor returns, the association is open and relay_ is known.
  Socks5AssociationTest() {
    tunnel_->swap_routing_state(tunnel::build_routing_state(tunnel::test::registry_of({outbound_}), {}, nullptr));
    tunnel_->set_mode(common::Mode::Global);
    client_ = start();
    run(write_bytes(client_, kNoAuthGreeting + Bytes{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    const Bytes reply = run(read_n(client_, 12));
    relay_ = udp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(reply[10] << 8 | reply[11]));
  }

  // Sends `payload` through the relay to 10.0.0.1:53.
  void send(const std::string& payload) {
    udp_client_.send_to(asio::buffer(kHeader + Bytes(payload.begin(), payload.end())), relay_);
  }
  // What the connection of the `i`-th dial was given, payload by payload.
  std::vector<std::string> sent_on(std::size_t i) const {
    std::vector<std::string> out;
    for (const auto& s : outbound_->conns.at(i)->sent) {
      EXPECT_EQ(s.target.to_string(), "10.0.0.1:53");
      out.push_back(socks5_inbound_text_of(s.bytes));
    }
    return out;
  }
  // Returns 0 for a connection that does not exist yet, which makes it usable as a run_until
  // condition.
  std::size_t sent_count(std::size_t i) const {
    return outbound_->conns.size() > i ? outbound_->conns[i]->sent.size() : 0;
  }

  const Bytes kHeader{0, 0, 0, 0x01, 10, 0, 0, 1, 0, 53};
  std::shared_ptr<ScriptedUdpOutbound> outbound_ = std::make_shared<ScriptedUdpOutbound>();
  Client client_;
  udp::socket udp_client_{io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  udp::endpoint relay_;
};

TEST_F(Socks5AssociationTest, ReplyReaderEndMakesTheNextDatagramRedial) {
  test::LogCapture logs("debug");
  send("a");
  run_until([&] { return sent_count(0) == 1; });
  send("b");
  run_until([&] { return sent_count(0) == 2; });
  // Both payloads went over one connection: a session dials once, not per datagram.
  EXPECT_EQ(outbound_->dials, 1);

  // Ends the reply reader while the session itself lives on. The log line has to be awaited before
  // `c` is sent, or `c` could still go out on the old connection.
  outbound_->conns[0]->fail_receives();
  run_until([&] { return logs.contains("10.0.0.1:53: reply reader exited; next datagram re-dials"); });
  send("c");
  run_until([&] { return sent_count(1) == 1; });
  EXPECT_EQ(sent_on(0), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sent_on(1), (std::vector<std::string>{"c"}));
  EXPECT_EQ(outbound_->dials, 2);

  // The new connection's answers reach the client, framed with their source.
  outbound_->conns[1]->deliver({'r'}, common::SocketAddr{tunnel::test::ip("10.0.0.1"), 53});
  EXPECT_EQ(run(receive(udp_client_)), (kHeader + Bytes{'r'}));
}

TEST_F(Socks5AssociationTest, FlushDropsTheConnectionAndTheNextDatagramRedials) {
  test::LogCapture logs("debug");
  send("a");
  run_until([&] { return sent_count(0) == 1; });

  tunnel_->flush_udp_sessions();
  run_until([&] { return logs.contains("10.0.0.1:53: outbound sessions flushed; next datagram re-dials"); });
  // Neither the session nor its reply reader holds the old connection.
  run_until([&] { return outbound_->conns[0].use_count() == 1; });
  // The flush alone does not dial; a new connection waits for the next datagram.
  EXPECT_EQ(outbound_->dials, 1);

  send("b");
  run_until([&] { return sent_count(1) == 1; });
  EXPECT_EQ(sent_on(0), (std::vector<std::string>{"a"}));
  EXPECT_EQ(sent_on(1), (std::vector<std::string>{"b"}));
  outbound_->conns[1]->deliver({'r'}, common::SocketAddr{tunnel::test::ip("10.0.0.1"), 53});
  EXPECT_EQ(run(receive(udp_client_)), (kHeader + Bytes{'r'}));
}

TEST_F(Socks5AssociationTest, StalledSessionQueuesSixtyFourAndDropsTheRest) {
  test::LogCapture logs("debug");
  // Counts drops by log line; each match adds the bool from ends_with as 1.
  const auto drops = [&] {
    std::size_t n = 0;
    for (const std::string& e : logs.events()) n += e.ends_with("SOCKS5 UDP session queue full: dropping datagram");
    return n;
  };
  // The forwarder takes the first payload and waits in its dial: 64 more
  // fit in the queue, the next six are dropped.
  outbound_->hold = true;
  // Sends 71 payloads, "0" to "70": "0" is held in the dial, "1" to "64" fill the queue, and "65"
  // to "70" make up the six drops.
  for (int i = 0; i <= 70; ++i) send(std::to_string(i));
  run_until([&] { return drops() == 6; });
  EXPECT_EQ(outbound_->dials, 1);

  outbound_->release();
  // 65 is the held payload plus the 64 queued ones.
  run_until([&] { return sent_count(0) == 65; });
  std::vector<std::string> want;
  for (int i = 0; i <= 64; ++i) want.push_back(std::to_string(i));
  // Comparing whole lists also checks the order, and that the newest payloads were dropped, not
  // the oldest.
  EXPECT_EQ(sent_on(0), want);

  // Drained, the session takes payloads again.
  send("71");
  run_until([&] { return sent_count(0) == 66; });
  // Still six, so "71" was queued and not dropped.
  EXPECT_EQ(drops(), 6u);
}

}  // namespace
}  // namespace vesk::listener::socks5
