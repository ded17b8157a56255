#include "listener/socks5/socks5_inbound.hpp"

// g++ 12 takes Asio's matched coroutine-frame allocator pair for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "common/ip_addr_asio.hpp"
#include "tcp_pair.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "tunnel/tunnel_fakes.hpp"

namespace vesk::listener::socks5 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

asio::awaitable<void> write_bytes(tcp::socket& s, Bytes bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

asio::awaitable<Bytes> read_n(tcp::socket& s, std::size_t n) {
  Bytes b(n);
  co_await asio::async_read(s, asio::buffer(b), asio::use_awaitable);
  co_return b;
}

// Everything the server writes until it closes.
asio::awaitable<Bytes> read_to_eof(tcp::socket& s) {
  Bytes out;
  std::array<std::uint8_t, 256> buf{};
  boost::system::error_code ec;
  while (!ec) {
    const std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  co_return out;
}

// Sends one byte per `gap`, as a client on a slow link would.
asio::awaitable<void> drip(tcp::socket& s, Bytes bytes, Clock::duration gap) {
  asio::steady_timer timer(s.get_executor());
  for (std::uint8_t b : bytes) {
    timer.expires_after(gap);
    co_await timer.async_wait(asio::use_awaitable);
    boost::system::error_code ec;
    co_await asio::async_write(s, asio::buffer(&b, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> udp_echo(udp::socket& s) {
  std::array<std::uint8_t, 2048> buf{};
  for (;;) {
    udp::endpoint from;
    const std::size_t n = co_await s.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    co_await s.async_send_to(asio::buffer(buf.data(), n), from, asio::use_awaitable);
  }
}

asio::awaitable<Bytes> receive(udp::socket& s) {
  Bytes b(2048);
  const std::size_t n = co_await s.async_receive(asio::buffer(b), asio::use_awaitable);
  b.resize(n);
  co_return b;
}

const Bytes kNoAuthGreeting{0x05, 0x01, 0x00};

Bytes v4_address(const udp::endpoint& e) {
  const auto a = e.address().to_v4().to_bytes();
  return Bytes{0x01, a[0], a[1], a[2], a[3], static_cast<std::uint8_t>(e.port() >> 8),
               static_cast<std::uint8_t>(e.port())};
}

class Socks5InboundTest : public test::AsyncTest {
 protected:
  ~Socks5InboundTest() override {
    server_.abort();
    io_.restart();
    io_.run_for(2s);
  }

  tcp::socket start(Socks5Options options = {}) {
    auto pair = test::tcp_pair(io_);
    peer_ = common::from_asio_endpoint(pair.client.local_endpoint());
    InboundContext ctx{std::move(pair.server), peer_, "in", tunnel_, nullptr, nullptr, 7890, {}};
    server_ = common::spawn(io_.get_executor(), handle_socks5(std::move(ctx), options));
    return std::move(pair.client);
  }

  // Runs the io_context until `done` holds.
  template <class F>
  void run_until(F done) {
    const auto give_up = Clock::now() + 5s;
    while (!done()) {
      ASSERT_LT(Clock::now(), give_up) << "condition never held";
      io_.restart();
      io_.run_one_for(50ms);
    }
  }

  std::shared_ptr<tunnel::test::FakeResolver> resolver_ = std::make_shared<tunnel::test::FakeResolver>();
  tunnel::TunnelPtr tunnel_ = [this] {
    auto slot = std::make_shared<tunnel::ResolverSlot>();
    slot->store(resolver_);
    tunnel::TunnelOptions options;
    options.resolver = slot;
    return tunnel::Tunnel::create(std::move(options));
  }();
  common::SocketAddr peer_;
  common::TaskHandle<void> server_;
};

TEST_F(Socks5InboundTest, RefusedGreetingIsClosedWithoutReplyAndLogged) {
  test::LogCapture logs("debug");
  tcp::socket client = start();
  run(write_bytes(client, {0x04, 0x01, 0x00, 0x50, 127, 0, 0, 1, 0x00}));
  EXPECT_EQ(run(read_to_eof(client)), Bytes{});
  EXPECT_TRUE(logs.contains("DEBUG vesk_listener::socks5: SOCKS5 error from " + peer_.to_string() +
                            ": invalid SOCKS version"));
}

TEST_F(Socks5InboundTest, SlowHandshakeHitsTheOneDeadline) {
  test::LogCapture logs("debug");
  tcp::socket client = start(Socks5Options{.handshake_timeout = 400ms});
  const auto started = Clock::now();
  // Every byte arrives long before a per-read limit would matter, yet the
  // whole handshake (13 bytes, 60 ms apart) takes longer than the deadline.
  auto dripping = common::spawn(
      io_.get_executor(), drip(client, kNoAuthGreeting + Bytes{0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x00, 0x50}, 60ms));
  EXPECT_EQ(run(read_to_eof(client)), (Bytes{0x05, 0x00}));
  const auto took = Clock::now() - started;
  (void)run(dripping.join());
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 13 * 60ms);
  EXPECT_TRUE(logs.contains("SOCKS5 error from " + peer_.to_string() + ": SOCKS5 handshake timed out"));
}

TEST_F(Socks5InboundTest, ConnectIsAnsweredBeforeTheDial) {
  test::LogCapture logs("debug");
  // A port with nothing listening: the dial fails after the reply went out.
  tcp::acceptor closed(io_, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = closed.local_endpoint().port();
  closed.close();
  tcp::socket client = start();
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

  tcp::socket client = start();
  run(write_bytes(client, kNoAuthGreeting + Bytes{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  const Bytes reply = run(read_n(client, 12));
  ASSERT_EQ(Bytes(reply.begin(), reply.begin() + 6), (Bytes{0x05, 0x00, 0x05, 0x00, 0x00, 0x01}));
  ASSERT_EQ(Bytes(reply.begin() + 6, reply.begin() + 10), (Bytes{127, 0, 0, 1}));
  const udp::endpoint relay(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(reply[10] << 8 | reply[11]));

  udp::socket udp_client(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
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
  run_until([&] { return logs.contains("dst_ip not resolved for no.test:53"); });
  EXPECT_TRUE(logs.contains("SOCKS5 UDP session to no.test:53: dst_ip not resolved for no.test:53"));

  // The first datagram bound the association to its sender.
  udp::socket other(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  other.send_to(asio::buffer(header + Bytes{'z'}), relay);
  run_until([&] { return logs.contains("association is bound to"); });
  EXPECT_TRUE(logs.contains("SOCKS5 UDP ignoring source " +
                            common::from_asio_endpoint(other.local_endpoint()).to_string() +
                            ": association is bound to " +
                            common::from_asio_endpoint(udp_client.local_endpoint()).to_string()));
  // Malformed datagrams are dropped one by one.
  udp_client.send_to(asio::buffer(Bytes{0, 0, 1, 1}), relay);
  run_until([&] { return logs.contains("fragmented UDP datagram not supported"); });
  udp_client.send_to(asio::buffer(header + Bytes{'c'}), relay);
  EXPECT_EQ(run(receive(udp_client)), (header + Bytes{'c'}));

  client.close();
  run_until([&] { return server_.is_finished(); });
  EXPECT_TRUE(logs.contains("SOCKS5 UDP ASSOCIATE from " + peer_.to_string() + " closed; tearing down 3 sessions"));
}

}  // namespace
}  // namespace vesk::listener::socks5
