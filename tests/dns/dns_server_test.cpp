#include "dns/dns_server.hpp"

#include <cerrno>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "dns/dns_query_bytes.hpp"
#include "dns/hosts.hpp"
#include "dns/server_wire.hpp"
#include "dns/udp_responder.hpp"
#include "support/log_capture.hpp"

namespace vesk::dns {
namespace {

using dnsq::Bytes;
using dnsq::ip;
using dnsq::query;
using namespace std::chrono_literals;

// Hang guards for each awaited reply and each upstream exchange; a healthy
// one takes microseconds, a starved sanitizer run on a swapping machine can
// take seconds.
constexpr timeval kReplyGuard{30, 0};
constexpr std::chrono::seconds kUpstreamGuard{20};

// UdpClient: a blocking loopback client of the server under test.
class UdpClient {
 public:
  explicit UdpClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &kReplyGuard, sizeof kReplyGuard);
  }
  ~UdpClient() { ::close(fd_); }
  void send(const Bytes& b) { EXPECT_EQ(::send(fd_, b.data(), b.size(), 0), static_cast<ssize_t>(b.size())); }
  std::optional<Bytes> recv() {
    Bytes buf(65536);
    // A stop and continue of the process interrupts a recv that has a
    // receive time-out; the reply is still on its way.
    ssize_t n;
    do n = ::recv(fd_, buf.data(), buf.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  std::optional<Bytes> ask(const Bytes& b) {
    send(b);
    return recv();
  }

 private:
  int fd_;
};

std::shared_ptr<const HostsTable> hosts_with(const char* name, const char* addr) {
  auto h = std::make_shared<HostsTable>();
  insert_host_pattern(*h, name, HostsEntry{std::vector{ip(addr)}});
  h->seal();
  return h;
}

ResolverPtr dns_server_resolver_with(std::shared_ptr<const HostsTable> hosts, UpstreamList main) {
  ResolverParts parts;
  parts.hosts = std::move(hosts);
  parts.use_hosts = true;
  parts.main = std::move(main);
  return std::make_shared<Resolver>(std::move(parts));
}

UpstreamClientPtr udp_client(std::uint16_t port, std::chrono::milliseconds timeout) {
  return std::make_shared<UpstreamClient>(UdpUpstream{{ip("127.0.0.1"), port}}, timeout);
}

// ServerTest: the server on a two-worker runtime; peers on their own thread.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = *common::Runtime::build({.worker_threads = 2});
    peers_thread_ = std::thread([this] { peers_.run(); });
  }
  void TearDown() override {
    serve_.abort();
    runtime_->shutdown();  // also ends the query tasks still waiting
    guard_.reset();
    peers_.stop();
    peers_thread_.join();
  }

  DnsServer start(ResolverPtr r) {
    auto bound = bind_dns_server(new_dns_server({ip("127.0.0.1"), 0}, std::move(r)), runtime_->executor());
    EXPECT_TRUE(bound);
    serve_ = runtime_->spawn(serve_udp(*bound));
    return *bound;
  }

  boost::asio::io_context peers_;
  std::unique_ptr<common::Runtime> runtime_;
  common::TaskHandle<void> serve_;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{peers_.get_executor()};
  std::thread peers_thread_;
};

TEST_F(ServerTest, AnswersLocallyAndThroughQueryTasks) {
  fake::UdpResponder upstream(peers_, fake::UdpResponder::Reply([](const Message& q) {
    Message m;
    m.header = q.header;
    m.header.qr = true;
    m.questions = q.questions;
    m.answers.push_back({q.questions[0].name, RecordType::TXT, RecordClass::IN, 30, {2, 'o', 'k'}});
    return std::vector<Bytes>{*encode_message(m)};
  }));
  test::LogCapture logs("info");
  DnsServer server = start(dns_server_resolver_with(hosts_with("nas.lan", "10.9.9.9"), {udp_client(upstream.port(), kUpstreamGuard)}));
  const auto port = bound_address(server).port;
  ASSERT_NE(port, 0);
  EXPECT_TRUE(logs.contains("DNS server listening on 127.0.0.1:" + std::to_string(port)));

  UdpClient client(port);
  const Bytes a = query({.name = "nas.lan"});
  EXPECT_EQ(client.ask(a), build_answer(a, 13, ip("10.9.9.9"), 60));
  auto txt = client.ask(query({.id = 0x5151, .name = "t.example", .qtype = 16}));
  ASSERT_TRUE(txt);
  auto m = decode_message(*txt);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.id, 0x5151);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].rdata, (Bytes{2, 'o', 'k'}));
}

TEST_F(ServerTest, ResolverSwapReachesTheLoopAndNewTasks) {
  DnsServer server = start(dns_server_resolver_with(hosts_with("nas.lan", "10.0.0.1"), {}));
  UdpClient client(bound_address(server).port);
  const Bytes a = query({.name = "nas.lan"});
  EXPECT_EQ(client.ask(a), build_answer(a, 13, ip("10.0.0.1"), 60));

  fake::UdpResponder upstream(peers_, fake::UdpResponder::Reply([](const Message& q) {
    Message m;
    m.header = q.header;
    m.header.qr = true;
    m.questions = q.questions;
    m.set_rcode(Rcode::Refused);
    return std::vector<Bytes>{*encode_message(m)};
  }));
  server.resolver->store(dns_server_resolver_with(hosts_with("nas.lan", "10.0.0.2"), {udp_client(upstream.port(), kUpstreamGuard)}));
  EXPECT_EQ(client.ask(a), build_answer(a, 13, ip("10.0.0.2"), 60));
  // Before the swap this query had no upstream (SERVFAIL); now it has one.
  auto mx = client.ask(query({.name = "m.example", .qtype = 15}));
  ASSERT_TRUE(mx);
  EXPECT_EQ(decode_message(*mx)->rcode(), Rcode::Refused);
}

TEST_F(ServerTest, OversizedDatagramIsSkippedAsATransientError) {
  DnsServer server = start(dns_server_resolver_with(hosts_with("nas.lan", "10.0.0.1"), {}));
  UdpClient client(bound_address(server).port);
  test::LogCapture logs("debug");
  Bytes big = query({.name = "nas.lan"});
  big.resize(kDnsReceiveBuffer + 100);
  client.send(big);
  const Bytes a = query({.name = "nas.lan"});
  EXPECT_EQ(client.ask(a), build_answer(a, 13, ip("10.0.0.1"), 60));  // the only reply
  EXPECT_TRUE(logs.contains("DNS recv error: Message too long (os error 90)"));
}

TEST_F(ServerTest, SaturationDropsAndWarnsAtPowersOfTwo) {
  // An upstream that never answers keeps every query task waiting.
  boost::asio::ip::udp::socket stalled(peers_, {boost::asio::ip::address_v4::loopback(), 0});
  DnsServer server = start(
      dns_server_resolver_with(hosts_with("nas.lan", "10.0.0.1"), {udp_client(stalled.local_endpoint().port(), 60000ms)}));
  UdpClient client(bound_address(server).port);
  const Bytes barrier = query({.name = "nas.lan"});
  const Bytes slow = query({.name = "slow.example", .qtype = 15});

  // The fast-path reply after each batch shows that the loop took the batch.
  for (std::size_t sent = 0; sent < kDnsInFlightCap;) {
    for (int i = 0; i < 64 && sent < kDnsInFlightCap; ++i, ++sent) client.send(slow);
    ASSERT_TRUE(client.ask(barrier));
  }
  EXPECT_EQ(server.dropped->load(), 0u);

  test::LogCapture logs("warn");
  auto saturated = [&](int n) {
    return logs.contains("DNS server saturated: " + std::to_string(n) + " queries dropped (512 in-flight cap)");
  };
  const bool want_line[] = {true, true, false, true};
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    client.send(slow);
    ASSERT_TRUE(client.ask(barrier));  // the fast path is never held back by the cap
    EXPECT_EQ(saturated(n), want_line[n - 1]);
  }
  EXPECT_EQ(server.dropped->load(), 4u);
}


// Port sharing is for our own rebinds only: a plain bind refuses an address
// held by anyone (a second process on the same listen address fails at
// start), while a bind beside our running server overlaps it in either
// direction; a holder that does not share still refuses that one.
TEST(DnsServerBind, ExclusiveAgainstOthersSharedBesideOurOwnServer) {
  boost::asio::io_context io;
  const auto ex = io.get_executor();
  auto first = bind_dns_server(new_dns_server({ip("127.0.0.1"), 0}, nullptr), ex);
  ASSERT_TRUE(first);
  const std::uint16_t port = bound_address(*first).port;
  const common::SocketAddr loopback{ip("127.0.0.1"), port}, wildcard{ip("0.0.0.0"), port};

  auto again = bind_dns_server(new_dns_server(loopback, nullptr), ex);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_code(), EADDRINUSE);
  auto wide = bind_dns_server(new_dns_server(wildcard, nullptr), ex);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().os_code(), EADDRINUSE);

  auto moved_out = bind_dns_server_beside(new_dns_server(wildcard, nullptr), ex, loopback);
  ASSERT_TRUE(moved_out) << moved_out.error().message();
  first->socket.reset();  // the old server stops
  auto moved_back = bind_dns_server_beside(new_dns_server(loopback, nullptr), ex, wildcard);
  ASSERT_TRUE(moved_back) << moved_back.error().message();

  boost::asio::ip::udp::socket foreign(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::uint16_t held = foreign.local_endpoint().port();
  auto beside_foreign = bind_dns_server_beside(new_dns_server({ip("0.0.0.0"), held}, nullptr), ex,
                                               common::SocketAddr{ip("127.0.0.1"), held});
  ASSERT_FALSE(beside_foreign);
  EXPECT_EQ(beside_foreign.error().os_code(), EADDRINUSE);
}

}  // namespace
}  // namespace vesk::dns
