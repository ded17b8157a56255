// The system-resolver path against a real DNS server: dnsmasq serves a name
// with three A records inside a network namespace whose resolv.conf points at
// it. getaddrinfo reads /etc/resolv.conf, so the resolving half runs as a
// child of this binary started with `ip netns exec`, which puts the
// namespace's resolv.conf in place for it.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/socket_protect.hpp"
#include "support/netns.hpp"
#include "support/scoped_env.hpp"

namespace vesk::common {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr const char* kName = "multi.vesk.test";
// Set in the child's environment; the child half refuses to run without it.
constexpr const char* kChildMark = "VESK_RESOLVE_CHILD";

template <class T>
T run(asio::io_context& io, std::function<asio::awaitable<T>(DialContext&)> body) {
  std::optional<T> out;
  DialContext ctx;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await body(ctx)); }, asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

using Addrs = std::expected<std::vector<SocketAddr>, IoError>;
using Conn = std::expected<asio::ip::tcp::socket, IoError>;

// The half that runs inside the namespace (see SystemResolverThroughDnsmasq).
TEST(ResolveInNetns, DISABLED_ConnectsOverDnsmasqRecords) {
  ASSERT_NE(std::getenv(kChildMark), nullptr) << "runs only as the child of SystemResolverThroughDnsmasq";
  asio::io_context io;
  asio::ip::tcp::acceptor third(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.4"), 0));
  const std::uint16_t open_port = third.local_endpoint().port();
  std::uint16_t closed_port;
  {
    asio::ip::tcp::acceptor gone(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = gone.local_endpoint().port();
  }

  // No hook is installed: the system resolver answers.
  auto addrs = run<Addrs>(io, [&](DialContext& ctx) { return resolve_host_addrs(ctx, kName, open_port); });
  ASSERT_TRUE(addrs.has_value()) << addrs.error().message();
  std::set<std::string> got;
  for (const auto& a : *addrs) got.insert(a.to_string());
  const std::string p = std::to_string(open_port);
  EXPECT_EQ(got, (std::set<std::string>{"127.0.0.2:" + p, "127.0.0.3:" + p, "127.0.0.4:" + p}));

  // Two of the three refuse; the one with a listener connects.
  auto ok = run<Conn>(io, [&](DialContext& ctx) { return connect_tcp_host(ctx, kName, open_port); });
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->remote_endpoint().address().to_string(), "127.0.0.4");

  // All refuse: the refusal is reported.
  auto refused = run<Conn>(io, [&](DialContext& ctx) { return connect_tcp_host(ctx, kName, closed_port); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::ConnectionRefused);

  // A name the server does not know: the resolver's error, unchanged.
  auto unknown = run<Addrs>(io, [&](DialContext& ctx) { return resolve_host_addrs(ctx, "nx.vesk.test", 80); });
  ASSERT_FALSE(unknown.has_value());
  EXPECT_FALSE(unknown.error().message().empty());
}

TEST(ResolveInterop, SystemResolverThroughDnsmasq) {
  test::NamedNetns ns("vkres");
  const fs::path etc = fs::path("/etc/netns") / ns.name();
  const fs::path dir = fs::temp_directory_path() / ("vesk-res-" + ns.name());
  fs::create_directories(etc);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(etc / "resolv.conf") << "nameserver 127.0.0.1\n";
  std::ofstream(dir / "hosts") << "127.0.0.2 " << kName << "\n127.0.0.3 " << kName << "\n127.0.0.4 "
                               << kName << "\n";
  struct Cleanup {
    fs::path a, b;
    ~Cleanup() {
      fs::remove_all(a);
      fs::remove_all(b);
    }
  } cleanup{etc, dir};

  test::ChildProcess dnsmasq(ns.exec_argv(
      {"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--log-facility=-", "--pid-file=", "--no-resolv",
       "--no-hosts", "--addn-hosts=" + (dir / "hosts").string(), "--local=/vesk.test/",
       "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53"}));
  ASSERT_TRUE(dnsmasq.wait_for_line([](std::string_view l) { return l.find("started, version") != l.npos; }))
      << dnsmasq.output();

  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  std::optional<test::ChildProcess> child_run;
  {
    // The child runs its one test whole, not the share of it that the
    // shard this process runs in would give it.
    const test::ScopedEnv mark(kChildMark, "1");
    const test::ScopedEnv shards("GTEST_TOTAL_SHARDS", std::nullopt);
    const test::ScopedEnv shard("GTEST_SHARD_INDEX", std::nullopt);
    child_run.emplace(ns.exec_argv({std::string(self, static_cast<std::size_t>(n)),
                                    "--gtest_filter=ResolveInNetns.DISABLED_ConnectsOverDnsmasqRecords",
                                    "--gtest_also_run_disabled_tests"}));
  }
  test::ChildProcess& child = *child_run;
  child.wait_for_line([](std::string_view) { return false; });  // to the end of its output
  EXPECT_EQ(child.stop(), 0) << child.output();
  EXPECT_NE(child.output().find("[  PASSED  ] 1 test."), std::string::npos) << child.output();
}

}  // namespace
}  // namespace vesk::common
