// Interface binding against a real peer: nginx listens on an address that the
// client namespace reaches over two links. dumpcap on both links shows which
// link each connect's SYN took.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/outbound_iface.hpp"
#include "common/socket_protect.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"

namespace vesk::common {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr auto kPeerGuard = std::chrono::seconds(30);
// Pause between readiness probes of nginx (it has no readiness signal).
constexpr auto kProbeInterval = std::chrono::milliseconds(10);
constexpr const char* kServerAddr = "10.9.9.9";

// Client namespace C and server namespace S joined by two veth links:
// c1 10.1.1.1 <-> s1 10.1.1.2 and c2 10.1.2.1 <-> s2 10.1.2.2. S owns
// 10.9.9.9; C routes it over link 1 (metric 100) and link 2 (metric 200).
class IfaceBindingInterop : public ::testing::Test {
 protected:
  test::NamedNetns client{"vkbc"};
  test::NamedNetns server{"vkbs"};
  fs::path dir;

  void SetUp() override {
    for (int link : {1, 2}) {
      std::string c = "c" + std::to_string(link), s = "s" + std::to_string(link);
      std::string net = "10.1." + std::to_string(link) + ".";
      ASSERT_EQ(client.ip({"link", "add", c, "type", "veth", "peer", "name", s, "netns", server.name()}), 0);
      ASSERT_EQ(client.ip({"addr", "add", net + "1/24", "dev", c}), 0);
      ASSERT_EQ(server.ip({"addr", "add", net + "2/24", "dev", s}), 0);
      ASSERT_EQ(client.ip({"link", "set", c, "up"}), 0);
      ASSERT_EQ(server.ip({"link", "set", s, "up"}), 0);
      ASSERT_EQ(client.ip({"route", "add", std::string(kServerAddr) + "/32", "via", net + "2", "dev", c,
                           "metric", std::to_string(link * 100)}),
                0);
    }
    ASSERT_EQ(server.ip({"addr", "add", std::string(kServerAddr) + "/32", "dev", "lo"}), 0);

    dir = fs::temp_directory_path() / ("vesk-bind-" + client.name());
    fs::create_directories(dir);
    // dumpcap drops every capability before it creates its output file.
    fs::permissions(dir, fs::perms::all);
    test::write_nginx_conf(dir, std::string("  server { listen ") + kServerAddr +
                                    ":80; location / { return 200 \"vesk-ok\"; } }");
  }
  void TearDown() override { fs::remove_all(dir); }
};

std::expected<asio::ip::tcp::socket, IoError> connect(asio::io_context& io, SocketAddr to) {
  std::optional<std::expected<asio::ip::tcp::socket, IoError>> out;
  asio::co_spawn(
      io, [&out, to]() -> asio::awaitable<void> { out.emplace(co_await connect_protected_tcp(to)); },
      asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

// One HTTP/1.0 exchange; returns the whole answer.
std::string iface_binding_interop_http_get(asio::ip::tcp::socket& s) {
  s.non_blocking(false);
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.0\r\nHost: vesk\r\n\r\n")));
  std::string answer;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(answer), ec);
  return answer;
}

TEST_F(IfaceBindingInterop, SynLeavesTheBoundLink) {
  test::ChildProcess nginx(server.exec_argv(test::nginx_argv(dir)));
  test::EnterNetns inside(client);
  asio::io_context io;
  const SocketAddr target{*parse_ip_addr(kServerAddr), 80};

  // nginx is up once a plain connect goes through.
  auto deadline = std::chrono::steady_clock::now() + kPeerGuard;
  while (!connect(io, target)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "nginx did not start: " << nginx.output();
    std::this_thread::sleep_for(kProbeInterval);
  }

  // Capture the next two connection openings to port 80 on both links.
  const fs::path pcap = dir / "syn.pcapng";
  test::ChildProcess dumpcap(client.exec_argv(
      // A filter given before the interfaces applies to all of them.
      {"dumpcap", "-q", "-f", "tcp dst port 80 and tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn", "-i",
       "c1", "-i", "c2", "-a", "packets:2", "-w", pcap.string()}));
  // dumpcap names its output file once every interface is open and filtered.
  ASSERT_TRUE(dumpcap.wait_for_line([](std::string_view l) { return l.starts_with("File: "); }))
      << dumpcap.output();

  std::uint16_t bound_port, routed_port;
  {
    auto guard = set_outbound_iface("c2");
    ASSERT_TRUE(guard.has_value()) << guard.error().message();
    auto s = connect(io, target);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    bound_port = s->local_endpoint().port();
    EXPECT_EQ(s->local_endpoint().address().to_string(), "10.1.2.1");
    EXPECT_NE(iface_binding_interop_http_get(*s).find("vesk-ok"), std::string::npos);
  }
  {
    auto s = connect(io, target);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    routed_port = s->local_endpoint().port();
    EXPECT_EQ(s->local_endpoint().address().to_string(), "10.1.1.1");
    EXPECT_NE(iface_binding_interop_http_get(*s).find("vesk-ok"), std::string::npos);
  }
  // dumpcap ends by itself after the two SYNs.
  ASSERT_TRUE(dumpcap.wait_for_line([](std::string_view) { return false; }, kPeerGuard) == std::nullopt);
  EXPECT_EQ(dumpcap.stop(), 0) << dumpcap.output();

  test::ChildProcess reader({"tshark", "-r", pcap.string(), "-T", "fields", "-e", "frame.interface_name",
                             "-e", "tcp.srcport"});
  std::map<std::string, std::string> link_of_port;
  while (auto line = reader.wait_for_line([](std::string_view l) { return l.find('\t') != l.npos; })) {
    auto tab = line->find('\t');
    link_of_port[line->substr(tab + 1)] += line->substr(0, tab);
  }
  EXPECT_EQ(link_of_port[std::to_string(bound_port)], "c2") << reader.output();
  EXPECT_EQ(link_of_port[std::to_string(routed_port)], "c1") << reader.output();
  EXPECT_EQ(link_of_port.size(), 2u) << reader.output();
}

}  // namespace
}  // namespace vesk::common
