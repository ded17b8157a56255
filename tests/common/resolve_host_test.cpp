#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/host_resolver_hook.hpp"
#include "common/socket_protect.hpp"
#include "support/log_capture.hpp"

namespace vesk::common {
namespace {

namespace asio = boost::asio;

IpAddr resolve_host_ip(const char* text) { return *parse_ip_addr(text); }

// A hook whose answers the test sets; it records what it was asked and
// whether the in-resolver flag was set while resolve_all ran.
class FakeHook final : public HostResolverHook {
 public:
  std::expected<std::vector<IpAddr>, IoError> all_answer = std::vector<IpAddr>{};
  std::optional<std::vector<IpAddr>> cached_answer;
  // Runs inside resolve_all, with its context: a nested dial.
  std::function<asio::awaitable<void>(DialContext&)> nested;
  int all_calls = 0;
  int cached_calls = 0;
  std::vector<bool> flag_seen;

  asio::awaitable<std::expected<IpAddr, IoError>> resolve_ip(DialContext&, std::string) override {
    co_return std::unexpected(IoError(IoErrorKind::NotFound));
  }
  asio::awaitable<std::expected<std::vector<IpAddr>, IoError>> resolve_all(DialContext& ctx,
                                                                           std::string) override {
    ++all_calls;
    flag_seen.push_back(ctx.in_host_resolver());
    if (nested) co_await nested(ctx);
    co_return all_answer;
  }
  std::optional<std::vector<IpAddr>> resolve_cached(std::string_view) override {
    ++cached_calls;
    return cached_answer;
  }
};

using Addrs = std::expected<std::vector<SocketAddr>, IoError>;

class ResolveHostAddrs : public ::testing::Test {
 protected:
  void TearDown() override { clear_host_resolver(); }

  std::shared_ptr<FakeHook> install() {
    auto hook = std::make_shared<FakeHook>();
    set_host_resolver(hook);
    return hook;
  }

  Addrs resolve(DialContext& ctx, std::string host, std::uint16_t port) {
    std::optional<Addrs> out;
    asio::co_spawn(
        io_,
        [&out, &ctx, host, port]() -> asio::awaitable<void> {
          out.emplace(co_await resolve_host_addrs(ctx, host, port));
        },
        asio::detached);
    io_.restart();
    io_.run();
    return std::move(*out);
  }

  asio::io_context io_;
};

TEST_F(ResolveHostAddrs, HookSlotSetClearGet) {
  EXPECT_EQ(host_resolver(), nullptr);
  auto a = install();
  EXPECT_EQ(host_resolver(), a);
  auto b = std::make_shared<FakeHook>();
  set_host_resolver(b);
  EXPECT_EQ(host_resolver(), b);
  EXPECT_EQ(a.use_count(), 1);  // the slot dropped the previous hook
  clear_host_resolver();
  EXPECT_EQ(host_resolver(), nullptr);
}

TEST_F(ResolveHostAddrs, IpLiteralsNeedNoLookup) {
  auto hook = install();
  struct Case {
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7:443"},
      {"[2001:db8::1]", "[2001:db8::1]:443"},
      {"2001:db8::1", "[2001:db8::1]:443"},
      {"::ffff:10.0.0.1", "[::ffff:10.0.0.1]:443"},
  };
  DialContext ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = resolve(ctx, c.host, 443);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().to_string(), c.want);
  }
  EXPECT_EQ(hook->all_calls + hook->cached_calls, 0);
}

TEST_F(ResolveHostAddrs, HookAnswersInOrderWithTheFlagSetOnlyDuringTheAwait) {
  auto hook = install();
  hook->all_answer = std::vector<IpAddr>{resolve_host_ip("10.0.0.2"), resolve_host_ip("2001:db8::2"), resolve_host_ip("10.0.0.1")};
  DialContext ctx;
  auto r = resolve(ctx, "proxy.example", 8443);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<SocketAddr>{{resolve_host_ip("10.0.0.2"), 8443}, {resolve_host_ip("2001:db8::2"), 8443}, {resolve_host_ip("10.0.0.1"), 8443}}));
  EXPECT_EQ(hook->flag_seen, std::vector<bool>{true});
  EXPECT_FALSE(ctx.in_host_resolver());
  EXPECT_EQ(hook->cached_calls, 0);
}

TEST_F(ResolveHostAddrs, HookErrorsAndEmptyAnswers) {
  auto hook = install();
  DialContext ctx;
  hook->all_answer = std::unexpected(IoError(IoErrorKind::Other, "vesk-dns resolver: no address for a.test"));
  auto failed = resolve(ctx, "a.test", 80);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "vesk-dns resolver: no address for a.test");
  EXPECT_EQ(failed.error().kind(), IoErrorKind::Other);

  hook->all_answer = std::vector<IpAddr>{};
  auto empty = resolve(ctx, "b.test", 8080);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(empty.error().message(), "resolve: no address for b.test:8080");
  EXPECT_FALSE(ctx.in_host_resolver());
}

constexpr const char* kReentrantLine =
    "DEBUG vesk_common::socket_protect: resolve: re-entrant host-resolver call (a DNS upstream dials "
    "through a proxy) — using the system resolver for this hop to avoid a lookup cycle host=localhost";

TEST_F(ResolveHostAddrs, ReentrantCallUsesTheCacheThenTheSystemResolverOnce) {
  auto hook = install();
  hook->all_answer = std::vector<IpAddr>{resolve_host_ip("192.0.2.1")};
  std::vector<Addrs> nested_results;
  // The DNS upstream behind the hook dials a proxy named by host: first a
  // cached name, then one only the system resolver knows.
  // The hook owns this function, so it refers to the hook without owning it.
  hook->nested = [&nested_results, fake = hook.get()](DialContext& ctx) -> asio::awaitable<void> {
    fake->cached_answer = std::vector<IpAddr>{resolve_host_ip("198.51.100.3")};
    nested_results.push_back(co_await resolve_host_addrs(ctx, "cached.test", 53));
    fake->cached_answer = std::nullopt;
    nested_results.push_back(co_await resolve_host_addrs(ctx, "localhost", 53));
  };
  test::LogCapture log("vesk_common::socket_protect=debug");
  DialContext ctx;
  auto r = resolve(ctx, "dns.example", 853);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<SocketAddr>{{resolve_host_ip("192.0.2.1"), 853}}));
  EXPECT_EQ(hook->all_calls, 1);  // never entered again from inside
  EXPECT_EQ(hook->cached_calls, 2);

  ASSERT_EQ(nested_results.size(), 2u);
  ASSERT_TRUE(nested_results[0].has_value());
  EXPECT_EQ(*nested_results[0], (std::vector<SocketAddr>{{resolve_host_ip("198.51.100.3"), 53}}));
  ASSERT_TRUE(nested_results[1].has_value()) << nested_results[1].error().message();
  EXPECT_EQ(nested_results[1]->front(), (SocketAddr{resolve_host_ip("127.0.0.1"), 53}));

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(kReentrantLine), std::string::npos) << lines[0];
}

TEST_F(ResolveHostAddrs, WithoutHookTheSystemResolverAnswers) {
  DialContext ctx;
  test::LogCapture log("debug");
  auto r = resolve(ctx, "localhost", 8080);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->front(), (SocketAddr{resolve_host_ip("127.0.0.1"), 8080}));
  EXPECT_TRUE(log.lines().empty());
}

// connect_tcp_host over hook answers: loopback addresses whose ports refuse.
class ConnectTcpHost : public ResolveHostAddrs {
 protected:
  std::expected<asio::ip::tcp::socket, IoError> connect(std::string host, std::uint16_t port) {
    std::optional<std::expected<asio::ip::tcp::socket, IoError>> out;
    DialContext ctx;
    asio::co_spawn(
        io_,
        [&out, &ctx, host, port]() -> asio::awaitable<void> {
          out.emplace(co_await connect_tcp_host(ctx, host, port));
        },
        asio::detached);
    io_.restart();
    io_.run();
    return std::move(*out);
  }
};

TEST_F(ConnectTcpHost, TriesAddressesInOrderUntilOneConnects) {
  auto hook = install();
  asio::ip::tcp::acceptor listener(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.4"), 0));
  const auto port = listener.local_endpoint().port();
  hook->all_answer = std::vector<IpAddr>{resolve_host_ip("127.0.0.2"), resolve_host_ip("127.0.0.3"), resolve_host_ip("127.0.0.4")};
  auto ok = connect("three.test", port);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->remote_endpoint().address().to_string(), "127.0.0.4");

  // All refuse: the last refusal comes back.
  hook->all_answer = std::vector<IpAddr>{resolve_host_ip("127.0.0.2"), resolve_host_ip("127.0.0.3"), resolve_host_ip("127.0.0.5")};
  auto refused = connect("three.test", port);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::ConnectionRefused);
  EXPECT_EQ(refused.error().os_code(), ECONNREFUSED);

  // A resolution error is returned unchanged.
  hook->all_answer = std::vector<IpAddr>{};
  auto none = connect("none.test", port);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "resolve: no address for none.test:" + std::to_string(port));
}

}  // namespace
}  // namespace vesk::common
