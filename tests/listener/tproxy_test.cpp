/*
 * Checks how the transparent-proxy listener fails where the platform offers neither the firewall
 * set-up nor the original destination: prepare() returns an error, run_on() logs that error and
 * ends, and the connection handler logs and closes the client. Log lines are captured, filtered by
 * target and compared in full. A routing snapshot with fake outbounds supplies the server
 * addresses from which the firewall bypass list is collected.
 */
#include "listener/tproxy.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/stream/tcp_stream.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "tunnel/tunnel_fakes.hpp"

namespace vesk::listener {
namespace {

using tunnel::test::fake_outbound;
using tunnel::test::registry_of;

// A routing snapshot whose outbounds report these server addresses.
tunnel::RoutingStatePtr routing_with_servers(std::vector<std::string> servers) {
  auto registry = std::make_shared<common::OutboundRegistry>();
  int i = 0;
  for (auto& server : servers) {
    // Numbered names give each outbound its own registry key, so outbounds that share a server
    // address are all kept.
    auto o = fake_outbound("p" + std::to_string(i++), common::AdapterType::Socks5);
    o.adapter->server = std::move(server);
    registry->emplace(std::string(o.proxy->name()), o.proxy);
  }
  return tunnel::build_routing_state(std::move(registry), {}, nullptr);
}

std::vector<std::string> events_from(const test::LogCapture& logs, std::string_view target) {
  // Keeps the logged order and drops lines of other targets, which would otherwise break the exact
  // comparisons below.
  std::vector<std::string> out;
  for (std::string& e : logs.events())
    if (e.find(target) != std::string::npos) out.push_back(std::move(e));
  return out;
}

class TProxyTest : public test::AsyncTest {};

TEST_F(TProxyTest, PrepareRefusesInOrder) {
  struct Row {
    const char* name;
    bool firewall;
    bool udp;
    std::string error;
    bool logs_setup;
  };
  // With both the firewall off and UDP on, the platform error wins. The last row alone passes both
  // checks and reaches the set-up, which logs its two lines before it fails.
  const Row rows[] = {
      {"firewall off", false, false, "transparent proxy is not supported on this platform", false},
      {"firewall off wins over udp", false, true, "transparent proxy is not supported on this platform", false},
      {"udp with the firewall", true, true,
       "tproxy `udp: true` requires `firewall: false` — vesk does not manage UDP TPROXY rules/policy routing", false},
      {"firewall set-up", true, false, "transparent proxy firewall not supported on this platform", true},
  };
  auto tunnel = tunnel::Tunnel::create();
  tunnel->swap_routing_state(routing_with_servers({"10.0.0.2:443", "10.0.0.1:8443", "10.0.0.2:80", ""}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh capture for each row, so lines from an earlier row cannot count for this one.
    test::LogCapture logs("info");
    TProxySettings settings;
    settings.name = "tp";
    settings.bind_address = *common::parse_socket_addr("127.0.0.1:7893");
    settings.firewall = row.firewall;
    settings.udp = row.udp;
    settings.routing_mark = 6666;
    TProxyListener listener(settings, tunnel, nullptr);
    auto prepared = run(listener.prepare());
    // Must stop the test on success, because error() may not be read from a result that holds a
    // value.
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), row.error);
    EXPECT_FALSE(listener.is_prepared());
    const std::vector<std::string> want =
        row.logs_setup
            ? std::vector<std::string>{"INFO vesk_listener::tproxy: Collected 2 upstream proxy IPs for firewall "
                                       "bypass: [10.0.0.1, 10.0.0.2]",
                                       "INFO vesk_listener::tproxy: Setting up transparent proxy firewall rules "
                                       "(port=7893, mark=6666, bypass=2)"}
            : std::vector<std::string>{};
    EXPECT_EQ(events_from(logs, "vesk_listener::tproxy"), want);
  }
}

TEST(TProxyBypass, HostNamesResolveAndUnresolvableOnesAddNothing) {
  std::vector<std::string> asked;
  const ResolveHost resolve = [&](std::string_view host, std::string_view port) {
    asked.push_back(std::string(host) + " " + std::string(port));
    if (host == "proxy.test") return std::vector<common::IpAddr>{tunnel::test::ip("10.0.0.3"), tunnel::test::ip("::1")};
    return std::vector<common::IpAddr>{};
  };
  auto routing = routing_with_servers({"proxy.test:443", "nowhere.test:80", "10.0.0.3", "[::1]:8443", "[2001:db8::1]"});
  const auto got = collect_bypass_addresses(*routing, resolve);
  EXPECT_EQ(got, (std::vector<common::IpAddr>{tunnel::test::ip("10.0.0.3"), tunnel::test::ip("::1"),
                                              tunnel::test::ip("2001:db8::1")}));
  // Sorted because the order of the lookups does not matter, only which names were asked for.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"nowhere.test 80", "proxy.test 443"}));
  // Runs after the check of asked, since this call gets the same resolver and could add lookups of
  // its own.
  EXPECT_EQ(firewall_setup(7893, std::nullopt, *routing, resolve).error(),
            "transparent proxy firewall not supported on this platform");
}

TEST_F(TProxyTest, RunOnLogsThePrepareFailureAndEnds) {
  test::LogCapture logs("debug");
  auto tunnel = tunnel::Tunnel::create();
  boost::asio::ip::tcp::acceptor acceptor(io_, {boost::asio::ip::address_v4::loopback(), 0});
  TProxySettings settings;
  settings.name = "tp";
  settings.firewall = false;
  TProxyListener listener(settings, tunnel, nullptr);
  run(listener.run_on(make_tcp_acceptor(std::move(acceptor))));
  EXPECT_EQ(events_from(logs, "vesk_listener::tproxy"),
            (std::vector<std::string>{
                "ERROR vesk_listener::tproxy: TProxy listener error: transparent proxy is not supported on this platform"}));
}

TEST_F(TProxyTest, ConnectionFailsAtTheRequestedDestination) {
  test::LogCapture logs("debug");
  boost::asio::ip::tcp::acceptor acceptor(io_, {boost::asio::ip::address_v4::loopback(), 0});
  boost::asio::ip::tcp::socket client(io_);
  // The kernel completes the connection through the listen backlog, so one thread can connect
  // first and accept afterwards.
  client.connect(acceptor.local_endpoint());
  boost::asio::ip::tcp::socket accepted = acceptor.accept();
  // Read from the socket, as the accept loop does.
  auto original = original_destination_of(accepted);
  // The context owns the accepted socket, so the handler's end closes it. The peer address is made
  // up to give the log line a fixed text.
  InboundContext ctx{.stream = std::make_unique<common::TcpStream>(std::move(accepted)),
                     .peer = *common::parse_socket_addr("127.0.0.1:5555"),
                     .original_destination = std::move(original),
                     .name = "tp"};
  run(handle_tproxy_connection(std::move(ctx)));
  EXPECT_EQ(events_from(logs, "vesk_listener::tproxy"),
            (std::vector<std::string>{"DEBUG vesk_listener::tproxy: TProxy connection error from 127.0.0.1:5555: "
                                      "transparent proxy not supported on this platform"}));
  // Closed without a byte.
  std::array<char, 1> b{};
  boost::system::error_code ec;
  // A blocking read: it returns end of file because the handler has closed its side, and would
  // hang if the socket were still open.
  client.read_some(boost::asio::buffer(b), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

}  // namespace
}  // namespace vesk::listener
