// The local DNS server against real DNS software on 127.0.0.1: dnsmasq as
// its upstream (MX, a TXT record larger than 512 bytes, HTTPS records with
// address hints, A and AAAA names), dig and kdig as its clients, and dnsperf
// flooding it while its upstream never answers.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "dns/dns_server.hpp"
#include "dns/fake_ip_memory_store.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"

namespace vesk::dns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Peers run in the test thread's own namespace, so fixed ports are free.
constexpr std::uint16_t kUpstreamPort = 5320;
// Kept as hex because dnsmasq's --dns-rr option takes raw record data in that form, here for type
// 65.
const std::string kHttpsData =  // priority 1, target ".", alpn h2, ipv4hint, ipv6hint
    "0001000001000302683200040004c00002010006001020010db8000000000000000000000001";

// For valid literals only; the parse result is not checked.
common::IpAddr dns_server_interop_ip(const char* text) { return *common::parse_ip_addr(text); }

// run_tool runs a client to its end and returns what it printed.
std::string run_tool(const std::vector<std::string>& argv) { return test::run_to_end(argv, 30s).output; }

// The server runs on the runtime's worker threads while the test thread blocks in a client tool,
// so the two do not wait on each other. A test starts dnsmasq if it needs answers from upstream,
// then the server, and only then calls dig or kdig.
class DnsServerPeers : public ::testing::Test {
 protected:
  test::ThreadNetns netns;
  std::unique_ptr<common::Runtime> runtime;
  std::unique_ptr<test::ChildProcess> dnsmasq;
  common::TaskHandle<void> serve;
  DnsServer server;
  // Zero until start_server has bound the socket; dig and kdig read it, so they must come later.
  std::uint16_t port = 0;

  void SetUp() override {
    // Loopback is down in a fresh namespace, and both the peers and the server need it.
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    // Created inside the namespace: the workers' sockets live there too.
    runtime = *common::Runtime::build({.worker_threads = 2});
  }
  void TearDown() override {
    // The serving task is stopped first, while the runtime that carries it still exists.
    serve.abort();
    runtime->shutdown();
  }

  void start_dnsmasq() {
    // One TXT string holds at most 255 bytes, so the size comes from three. Each takes 200 bytes
    // plus a length byte, 603 bytes of record data in all, which cannot fit a 512-byte reply.
    const std::string big_a(200, 'a'), big_b(200, 'b'), big_c(200, 'c');
    // --local keeps vesk.test off any upstream, so an unknown name in it gets NXDOMAIN. The two
    // --address options for one name give it both an A and an AAAA record.
    dnsmasq = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "dnsmasq", "--keep-in-foreground", "--log-facility=-", "--no-resolv", "--no-hosts",
        "--port=" + std::to_string(kUpstreamPort), "--listen-address=127.0.0.1", "--bind-interfaces",
        "--pid-file=", "--local=/vesk.test/", "--mx-host=mail.vesk.test,mx.vesk.test,10",
        "--txt-record=big.vesk.test," + big_a + "," + big_b + "," + big_c,
        "--dns-rr=svc.vesk.test,65," + kHttpsData, "--address=/a.vesk.test/10.1.2.3",
        "--address=/a.vesk.test/fd00::3"});
    ASSERT_TRUE(test::wait_for_tcp_port(kUpstreamPort)) << dnsmasq->output();
  }

  // Builds a resolver with a single UDP upstream. The port and timeout are parameters so that the
  // flood test can aim it at a silent socket and keep its queries pending.
  ResolverPtr resolver(bool fake_ip, std::uint16_t upstream_port = kUpstreamPort,
                       std::chrono::milliseconds timeout = 2000ms) {
    ResolverParts parts;
    parts.main = {std::make_shared<UpstreamClient>(UdpUpstream{{dns_server_interop_ip("127.0.0.1"), upstream_port}}, timeout)};
    parts.ipv6 = true;
    auto r = std::make_shared<Resolver>(std::move(parts));
    if (fake_ip) {
      r->set_enhanced_mode(kEnhancedModeFakeIp);
      // Each family has its own pool and store, so IPv4 and IPv6 addresses are handed out
      // independently.
      r->set_fake_ip_pools(*new_fake_ip_pool(*common::parse_ip_net("198.18.0.0/16"), new_memory_store()),
                           *new_fake_ip_pool(*common::parse_ip_net("fdfe:dcba:9876::/64"), new_memory_store()));
    }
    return r;
  }

  // Port 0 lets the kernel choose, and the real port is read back after the bind. Queries sent
  // before the serving task first runs wait in the bound socket's buffer, so no readiness check is
  // needed.
  void start_server(ResolverPtr r) {
    auto bound = bind_dns_server(new_dns_server({dns_server_interop_ip("127.0.0.1"), 0}, std::move(r)), runtime->executor());
    ASSERT_TRUE(bound) << bound.error().message();
    server = *bound;
    port = bound_address(server).port;
    serve = runtime->spawn(serve_udp(server));
  }

  // A single try with a 5-second limit, so a lost or missing reply shows up in the output instead
  // of being hidden by a retry.
  std::string dig(std::vector<std::string> args) {
    std::vector<std::string> argv{"dig", "@127.0.0.1", "-p", std::to_string(port), "+tries=1", "+time=5"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv);
  }
  std::string kdig(std::vector<std::string> args) {
    std::vector<std::string> argv{"kdig", "@127.0.0.1", "-p", std::to_string(port), "+retry=0", "+time=5"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv);
  }
};

bool has(const std::string& out, std::string_view text) { return out.find(text) != std::string::npos; }

TEST_F(DnsServerPeers, NormalModeResolvesAndForwardsThroughDnsmasq) {
  start_dnsmasq();
  start_server(resolver(/*fake_ip=*/false));

  // +short prints just the record data, so comparing the whole output also proves that there is
  // exactly one answer.
  EXPECT_EQ(dig({"a.vesk.test", "A", "+short"}), "10.1.2.3\n");
  EXPECT_EQ(dig({"a.vesk.test", "AAAA", "+short"}), "fd00::3\n");
  EXPECT_EQ(kdig({"a.vesk.test", "A", "+short"}), "10.1.2.3\n");
  EXPECT_EQ(dig({"mail.vesk.test", "MX", "+short"}), "10 mx.vesk.test.\n");
  EXPECT_EQ(kdig({"mail.vesk.test", "MX", "+short"}), "10 mx.vesk.test.\n");

  // Without fake IPs, both address hints reach the client.
  const std::string https = dig({"svc.vesk.test", "HTTPS"});
  EXPECT_TRUE(has(https, "alpn=\"h2\" ipv4hint=192.0.2.1 ipv6hint=2001:db8::1")) << https;
  const std::string khttps = kdig({"svc.vesk.test", "TYPE65"});
  EXPECT_TRUE(has(khttps, "ipv4hint=192.0.2.1 ipv6hint=2001:db8::1")) << khttps;

  // An unknown name: dnsmasq's NXDOMAIN comes back as such.
  EXPECT_TRUE(has(dig({"none.vesk.test", "A"}), "status: NXDOMAIN"));
}

TEST_F(DnsServerPeers, FakeIpModeAnswersAddressesLocallyAndStripsHints) {
  start_dnsmasq();
  start_server(resolver(/*fake_ip=*/true));

  const std::string a = dig({"a.vesk.test", "A", "+noall", "+answer"});
  // The first name gets .4 with a TTL of 1.
  EXPECT_TRUE(has(a, "a.vesk.test.\t\t1\tIN\tA\t198.18.0.4")) << a;
  EXPECT_EQ(kdig({"a.vesk.test", "AAAA", "+short"}), "fdfe:dcba:9876::4\n");
  // This name lies outside dnsmasq's zone and still gets an address, the next after .4. The
  // expected values depend on the query order: another new name asked earlier would shift them.
  EXPECT_EQ(dig({"other.example", "A", "+short"}), "198.18.0.5\n");

  const std::string https = dig({"svc.vesk.test", "HTTPS", "+noall", "+answer"});
  // The newline right after alpn is part of the match, so a hint left in the record would fail it.
  EXPECT_TRUE(has(https, "HTTPS\t1 . alpn=\"h2\"\n")) << https;
}

TEST_F(DnsServerPeers, EdnsVariants) {
  start_dnsmasq();
  start_server(resolver(/*fake_ip=*/false));

  const std::string plain = dig({"mail.vesk.test", "MX", "+noedns"});
  EXPECT_TRUE(has(plain, "status: NOERROR")) << plain;
  EXPECT_FALSE(has(plain, "OPT PSEUDOSECTION")) << plain;

  // Without +noednsnegotiation dig would repeat the query with version 0 after the BADVERS reply,
  // and the output would no longer show it.
  const std::string badvers = dig({"mail.vesk.test", "MX", "+edns=1", "+noednsnegotiation"});
  EXPECT_TRUE(has(badvers, "status: BADVERS")) << badvers;
  EXPECT_TRUE(has(badvers, "EDNS: version: 0")) << badvers;

  const std::string dnssec = dig({"mail.vesk.test", "MX", "+dnssec"});
  // The MX reply is a forwarded one and advertises 1232 bytes, unlike the 512 of the A reply
  // below.
  EXPECT_TRUE(has(dnssec, "EDNS: version: 0, flags: do; udp: 1232")) << dnssec;
  const std::string a_opt = dig({"a.vesk.test", "A", "+dnssec"});
  EXPECT_TRUE(has(a_opt, "udp: 512")) << a_opt;  // the fixed OPT echo of local answers
}

TEST_F(DnsServerPeers, OpcodeAndClassAreNotImplemented) {
  // No dnsmasq is started, so NOTIMP has to come from the server itself.
  start_server(resolver(/*fake_ip=*/true));
  const std::string status = dig({"a.vesk.test", "A", "+opcode=status"});
  EXPECT_TRUE(has(status, "status: NOTIMP")) << status;
  const std::string chaos = dig({"-c", "CH", "version.bind", "TXT"});
  EXPECT_TRUE(has(chaos, "status: NOTIMP")) << chaos;
  const std::string kchaos = kdig({"-c", "CH", "version.bind", "TXT"});
  EXPECT_TRUE(has(kchaos, "NOTIMP")) << kchaos;
}

TEST_F(DnsServerPeers, LargeResponsesAreTruncatedToTheClientsLimit) {
  start_dnsmasq();
  start_server(resolver(/*fake_ip=*/false));

  // Without EDNS the client's limit is 512 bytes. +ignore keeps dig from retrying over TCP when it
  // sees the tc flag, so the cut reply itself is printed, with its answer left out whole.
  const std::string cut = dig({"big.vesk.test", "TXT", "+noedns", "+ignore"});
  EXPECT_TRUE(has(cut, "flags: qr aa tc rd ra; QUERY: 1, ANSWER: 0")) << cut;
  const std::string whole = dig({"big.vesk.test", "TXT", "+bufsize=4096"});
  EXPECT_TRUE(has(whole, "ANSWER: 1,")) << whole;
  // The c string is the last of the three, so finding it shows that the end of the record arrived.
  EXPECT_TRUE(has(whole, std::string(200, 'c'))) << whole;
  EXPECT_FALSE(has(whole, " tc")) << whole;
}

TEST_F(DnsServerPeers, FloodAgainstAStalledUpstreamHitsTheInFlightCap) {
  // An upstream that never answers: every forwarded query holds its permit.
  boost::asio::io_context io;
  // Bound but never read: queries pile up in its buffer, and the sender gets no port-unreachable
  // error that would end them early.
  boost::asio::ip::udp::socket stalled(io, {boost::asio::ip::address_v4::loopback(), 0});
  // The 30-second upstream timeout outlasts the flood, so permits are not given back while it
  // runs.
  start_server(resolver(/*fake_ip=*/false, stalled.local_endpoint().port(), 30000ms));

  // 600 distinct queries at a rate a busy machine still reads in time, so
  // the socket buffer keeps up and the cap is what drops the rest.
  const fs::path queries = fs::temp_directory_path() / ("vesk-dnsperf-" + std::to_string(getpid()));
  {
    // The inner scope closes the stream, so the queries are on disk before dnsperf opens the file.
    std::ofstream f(queries);
    for (int i = 0; i < 600; ++i) f << "m" << i << ".stalled.test MX\n";
  }
  test::LogCapture logs("warn");
  // -n 1 reads the file once, and 600 queries at 1000 a second take about 0.6 seconds. -q must
  // exceed the cap of 512, or dnsperf would stop and wait for replies before reaching it.
  // Unanswered queries count as lost after 2 seconds.
  const std::string flood = run_tool({"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(port), "-d",
                                      queries.string(), "-n", "1", "-c", "1", "-q", "1000", "-Q", "1000", "-t", "2"});
  fs::remove(queries);
  EXPECT_GE(server.dropped->load(), 1u) << flood;
  // With 512 permits held, at most 600 - 512 = 88 queries can be dropped. The bounds are loose
  // because a query that never reaches the server is not counted as dropped.
  EXPECT_LE(server.dropped->load(), 600u - kDnsInFlightCap) << flood;
  EXPECT_TRUE(logs.contains("DNS server saturated: 1 queries dropped (512 in-flight cap)")) << flood;
  EXPECT_TRUE(has(flood, "Queries lost:")) << flood;
}

}  // namespace
}  // namespace vesk::dns
