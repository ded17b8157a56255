// The local DNS server across reconfiguration, against real DNS software on
// 127.0.0.1: two dnsmasq instances stand for the old and the new upstream,
// dig asks the server at its listen address, and socat holds a port the new
// configuration asks for. The reconciliation runs as a reload runs it, on
// the control API's shared state.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/reconcile.hpp"
#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "common/host_resolver_hook.hpp"
#include "common/log/broadcast.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"

namespace vesk::api {
namespace {

using namespace std::chrono_literals;

// Peers run in the test thread's own namespace, so fixed ports are free.
constexpr std::uint16_t kOldUpstream = 5331;
constexpr std::uint16_t kNewUpstream = 5332;
constexpr std::uint16_t kListen = 5341;
constexpr std::uint16_t kMovedListen = 5342;
constexpr std::uint16_t kHeldListen = 5343;

common::IpAddr ip(const char* text) { return *common::parse_ip_addr(text); }
common::SocketAddr loopback(std::uint16_t port) { return {ip("127.0.0.1"), port}; }

dns::ResolverPtr resolver_via(std::uint16_t upstream) {
  dns::ResolverParts parts;
  parts.main = {std::make_shared<dns::UpstreamClient>(dns::UdpUpstream{loopback(upstream)}, 2000ms)};
  return std::make_shared<dns::Resolver>(std::move(parts));
}

class ReconcileDnsPeers : public ::testing::Test {
 protected:
  test::ThreadNetns netns;
  std::unique_ptr<common::Runtime> runtime;
  std::vector<std::unique_ptr<test::ChildProcess>> peers;
  std::shared_ptr<ApiState> state;

  void SetUp() override {
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    runtime = *common::Runtime::build({.worker_threads = 2});
    // The old upstream answers the probe name with .1, the new one with .2.
    start_dnsmasq(kOldUpstream, "10.0.0.1");
    start_dnsmasq(kNewUpstream, "10.0.0.2");
    state = std::make_shared<ApiState>(common::log::make_log_broadcast());
    state->tunnel = tunnel::Tunnel::create();
    state->raw_config = std::make_shared<config::EditableRawConfig>(config::RawConfig{});
    state->proxy_providers = std::make_shared<config::ProxyProviderTable>();
    state->dns_server = std::make_shared<config::DnsServerSlot>();
    state->resolver = std::make_shared<dns::DnsResolverSlot>();
  }
  void TearDown() override {
    {
      std::lock_guard lock(state->dns_server->mutex);
      state->dns_server->server.reset();
    }
    runtime->shutdown();
    common::clear_host_resolver();
  }

  void start_dnsmasq(std::uint16_t port, const std::string& answer) {
    peers.push_back(std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "dnsmasq", "--keep-in-foreground", "--log-facility=-", "--no-resolv", "--no-hosts",
        "--port=" + std::to_string(port), "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file=",
        "--address=/probe.vesk.test/" + answer}));
    ASSERT_TRUE(test::wait_for_tcp_port(port)) << peers.back()->output();
  }

  // reload reconciles as a reload with a rebuilt resolver does.
  void reload(std::uint16_t upstream, std::uint16_t listen) {
    auto body = reconcile_dns_and_tun(*state, config::RawConfig{},
                                      NewResolver{.resolver = resolver_via(upstream), .dns_enabled = true,
                                                  .listen = loopback(listen)},
                                      EarlyBinding{}, state->current_resolver(), false);
    auto task = runtime->spawn(std::move(body));
    ASSERT_TRUE(task.join_blocking());
  }

  static std::string dig(std::uint16_t port) {
    return test::run_to_end({"dig", "@127.0.0.1", "-p", std::to_string(port), "+tries=1", "+time=2", "+short",
                             "probe.vesk.test", "A"},
                            30s)
        .output;
  }
};

TEST_F(ReconcileDnsPeers, HotSwapMoveAndAHeldPort) {
  // Start-up: the server on kListen in front of the old upstream.
  reload(kOldUpstream, kListen);
  EXPECT_EQ(dig(kListen), "10.0.0.1\n");

  // New nameservers, same listen address: same socket, new upstream.
  {
    test::LogCapture log;
    reload(kNewUpstream, kListen);
    EXPECT_TRUE(log.contains("DNS resolver hot-swapped on unchanged listen socket"));
  }
  EXPECT_EQ(dig(kListen), "10.0.0.2\n");

  // A moved port: the new address answers, the old one is closed.
  reload(kOldUpstream, kMovedListen);
  EXPECT_EQ(dig(kMovedListen), "10.0.0.1\n");
  const std::string old_port = dig(kListen);
  EXPECT_EQ(old_port.find("10.0.0."), std::string::npos) << old_port;

  // socat holds the next port: the warning pair, and the old socket goes on
  // answering with the new resolver.
  test::ChildProcess socat({"socat", "UDP4-RECVFROM:" + std::to_string(kHeldListen) + ",bind=127.0.0.1,fork",
                            "SYSTEM:true"});
  ASSERT_TRUE(test::wait_for_udp_port(kHeldListen)) << socat.output();
  {
    test::LogCapture log;
    reload(kNewUpstream, kHeldListen);
    EXPECT_TRUE(log.contains("dns.listen 127.0.0.1:5343 bind failed after config reload: "));
    EXPECT_TRUE(log.contains("dns.listen rebind failed; keeping existing listener on 127.0.0.1:5342"));
  }
  EXPECT_EQ(dig(kMovedListen), "10.0.0.2\n");
}

}  // namespace
}  // namespace vesk::api
