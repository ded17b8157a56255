// The upstream exchange against real DNS servers on 127.0.0.1: dnsmasq and
// unbound, each serving local records only (nothing is resolved off the
// machine). kdig asks the same questions; its rcodes and answers must equal
// ours, over UDP (a TXT answer beyond 512 bytes forces TC and then TCP) and
// over TCP, and through a test outbound that forwards to dnsmasq's TCP port.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/async/timeout.hpp"
#include "common/bytes/byte_reader.hpp"
#include "dns/exchange.hpp"
#include "dns/fake_outbound.hpp"
#include "dns/upstream_tls.hpp"
#include "support/async_test.hpp"
#include "support/netns.hpp"
#include "support/tls_fixtures.hpp"

namespace vesk::dns {
namespace {

namespace fs = std::filesystem;

// Peers run in the test thread's own namespace, so fixed ports are free.
constexpr std::uint16_t kDnsmasqPort = 5300;
constexpr std::uint16_t kUnboundPort = 5301;
constexpr std::uint16_t kUnboundTlsPort = 8853;
// Hang guard for one exchange; a healthy one ends in milliseconds.
constexpr auto kExchangeGuard = std::chrono::seconds(10);

const std::string kBigString(200, 'x');

struct Question {
  const char* name;
  RecordType type;
};
// Answers by both peers: one and two addresses, a CNAME (dnsmasq only), an
// MX whose name is compressed on the wire, a TXT beyond 512 bytes, a name
// missing from the local zone, and a name outside it (refused).
const Question kQuestions[] = {
    {"a.vesk.test", RecordType::A},         {"multi.vesk.test", RecordType::A},
    {"mail.vesk.test", RecordType::MX},     {"big.vesk.test", RecordType::TXT},
    {"nx.vesk.test", RecordType::A},        {"outside.example", RecordType::A},
    {"alias.vesk.test", RecordType::A},
};

// What both sides are compared on: the rcode as kdig names it, and the
// answer records as "owner TYPE data" lines (TTL left out), sorted.
struct Seen {
  std::string status;
  std::vector<std::string> answers;
  std::string raw;  // kdig's output, for failure messages
  friend bool operator==(const Seen& a, const Seen& b) { return a.status == b.status && a.answers == b.answers; }
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << s.status;
  for (const auto& a : s.answers) os << "\n  " << a.substr(0, 80);
  return os;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// rdata_text renders record data as kdig prints it, for the types asked.
std::string rdata_text(const Record& r) {
  if (auto ip = record_ip(r)) return ip->to_string();
  if (auto target = record_target(r)) return target->to_string() + ".";
  if (r.rtype == RecordType::MX) {
    auto name = Name::from_wire(std::span(r.rdata).subspan(2));
    return std::to_string(r.rdata[0] << 8 | r.rdata[1]) + " " + (name ? name->to_string() + "." : "?");
  }
  if (r.rtype == RecordType::TXT) {
    std::string out;
    common::ByteReader rd(std::span<const std::uint8_t>(r.rdata));
    common::ByteReader s;
    while (rd.read_u8_prefixed(s)) {
      if (!out.empty()) out += ' ';
      auto bytes = s.take_rest();
      out += '"' + std::string(bytes.begin(), bytes.end()) + '"';
    }
    return out;
  }
  return "?";
}

Seen seen_of(const Message& m) {
  Seen s{upper(rcode_name(m.rcode())), {}, {}};
  for (const Record& r : m.answers)
    s.answers.push_back(r.name.to_string() + ". " + record_type_name(r.rtype) + " " + rdata_text(r));
  std::sort(s.answers.begin(), s.answers.end());
  return s;
}

// kdig's view of the same question.
Seen kdig(std::uint16_t port, const Question& q, std::vector<std::string> extra) {
  std::vector<std::string> argv{"kdig", "@127.0.0.1", "-p", std::to_string(port), "+noall", "+header", "+answer",
                                q.name, record_type_name(q.type)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  test::ChildProcess child(argv);
  child.wait_for_line([](std::string_view) { return false; });
  Seen s;
  s.raw = child.output();
  std::istringstream lines(child.output());
  for (std::string line; std::getline(lines, line);) {
    if (auto at = line.find("status: "); at != std::string::npos) {
      s.status = line.substr(at + 8, line.find(';', at) - at - 8);
      continue;
    }
    if (line.empty() || line.starts_with(";;")) continue;
    // owner TTL class type data...
    std::istringstream f(line);
    std::string owner, ttl, cls, type;
    f >> owner >> ttl >> cls >> type;
    std::string data;
    std::getline(f >> std::ws, data);
    s.answers.push_back(owner + " " + type + " " + data);
  }
  std::sort(s.answers.begin(), s.answers.end());
  return s;
}

class DnsPeers : public test::AsyncTest {
 protected:
  test::ThreadNetns netns;
  fs::path dir;

  void SetUp() override {
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    dir = fs::temp_directory_path() / ("vesk-dns-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // In the foreground but not in debug mode: with --no-daemon dnsmasq would
  // serve each TCP connection inline, and our cached idle connection would
  // stall it.
  std::unique_ptr<test::ChildProcess> start_dnsmasq() {
    auto p = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "dnsmasq", "--keep-in-foreground", "--log-facility=-", "--no-resolv", "--no-hosts", "--port=" + std::to_string(kDnsmasqPort),
        "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file=", "--local=/vesk.test/",
        "--address=/a.vesk.test/10.0.0.1", "--host-record=multi.vesk.test,10.0.0.2",
        "--host-record=multi.vesk.test,10.0.0.3", "--mx-host=mail.vesk.test,mx1.vesk.test,10",
        "--cname=alias.vesk.test,a.vesk.test",
        "--txt-record=big.vesk.test," + kBigString + "," + kBigString + "," + kBigString});
    EXPECT_TRUE(test::wait_for_tcp_port(kDnsmasqPort)) << p->output();
    return p;
  }

  // with_tls adds DNS over TLS on kUnboundTlsPort with the fixtures' chain
  // for "vesk.test".
  std::unique_ptr<test::ChildProcess> start_unbound(bool with_tls = false) {
    std::ofstream conf(dir / "unbound.conf");
    conf << "server:\n"
         << "  interface: 127.0.0.1@" << kUnboundPort << "\n";
    if (with_tls) {
      const auto& fx = test::TlsFixtures::get();
      conf << "  interface: 127.0.0.1@" << kUnboundTlsPort << "\n  tls-port: " << kUnboundTlsPort << "\n"
           << "  tls-service-key: \"" << fx.path("leaf.key").string() << "\"\n"
           << "  tls-service-pem: \"" << fx.path("leaf_chain.pem").string() << "\"\n";
    }
    conf
        << "  do-ip6: no\n  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n  chroot: \"\"\n"
        << "  username: \"\"\n  directory: \"" << dir.string() << "\"\n"
        << "  pidfile: \"" << (dir / "unbound.pid").string() << "\"\n"
        << "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
        << "  local-zone: \"vesk.test.\" static\n"
        << "  local-data: \"a.vesk.test. 300 IN A 10.0.0.1\"\n"
        << "  local-data: \"multi.vesk.test. 300 IN A 10.0.0.2\"\n"
        << "  local-data: \"multi.vesk.test. 300 IN A 10.0.0.3\"\n"
        << "  local-data: \"mail.vesk.test. 300 IN MX 10 mx1.vesk.test.\"\n"
        << "  local-data: 'big.vesk.test. 300 IN TXT \"" << kBigString << "\" \"" << kBigString << "\" \""
        << kBigString << "\"'\n"
        << "  local-zone: \".\" refuse\n";
    conf.close();
    auto p = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"unbound", "-d", "-c", (dir / "unbound.conf").string()});
    EXPECT_TRUE(p->wait_for_line([](std::string_view l) { return l.find("start of service") != l.npos; }))
        << p->output();
    return p;
  }

  Seen ours(const UpstreamClientPtr& client, const Question& q) {
    common::DialContext ctx;
    auto r = run(common::with_timeout(kExchangeGuard, exchange(client, {*Name::parse(q.name), q.type}, ctx)));
    if (!r) return {"HANG", {}, {}};
    if (!*r) return {"ERROR " + r->error().display(), {}, {}};
    return seen_of(**r);
  }

  void compare_all(std::uint16_t port, const UpstreamClientPtr& client, std::vector<std::string> kdig_extra) {
    for (const auto& q : kQuestions) {
      SCOPED_TRACE(q.name);
      const Seen theirs = kdig(port, q, kdig_extra);
      ASSERT_FALSE(theirs.status.empty()) << theirs.raw;
      EXPECT_EQ(ours(client, q), theirs);
    }
  }
};

UpstreamClientPtr client_of(const char* entry) {
  auto e = parse_nameserver(entry);
  EXPECT_TRUE(e.has_value());
  return nameserver_client(e->server, std::nullopt, nullptr);
}

TEST_F(DnsPeers, DnsmasqOverUdpAndTcpAnswersAsKdigSees) {
  auto dnsmasq = start_dnsmasq();
  // Without EDNS dnsmasq truncates the TXT answer over UDP: ours and kdig's
  // both come back whole over TCP.
  const Seen truncated = kdig(kDnsmasqPort, {"big.vesk.test", RecordType::TXT}, {"+ignore"});
  EXPECT_TRUE(truncated.answers.empty());
  compare_all(kDnsmasqPort, client_of("udp://127.0.0.1:5300"), {});
  compare_all(kDnsmasqPort, client_of("tcp://127.0.0.1:5300"), {"+tcp"});
}

TEST_F(DnsPeers, UnboundOverUdpAndTcpAnswersAsKdigSees) {
  auto unbound = start_unbound();
  compare_all(kUnboundPort, client_of("127.0.0.1:5301"), {});
  compare_all(kUnboundPort, client_of("tcp://127.0.0.1:5301"), {"+tcp"});
}

TEST_F(DnsPeers, ProxiedUpstreamReachesDnsmasqThroughTheOutbound) {
  auto dnsmasq = start_dnsmasq();
  auto log = std::make_shared<std::vector<fake::DialRecord>>();
  // The configured server is unreachable: only the outbound's dial reaches dnsmasq.
  auto e = parse_nameserver("udp://192.0.2.53#forwarder");
  ASSERT_TRUE(e.has_value());
  auto client = nameserver_client(
      e->server, std::nullopt, fake::forwarding_proxy(common::SocketAddr{common::IpAddr::v4(0x7f000001), kDnsmasqPort}, log));
  EXPECT_EQ(upstream_label(*client), "192.0.2.53#PROXY");
  compare_all(kDnsmasqPort, client, {"+tcp"});
  EXPECT_EQ(log->size(), std::size(kQuestions));
}

TEST_F(DnsPeers, UnboundOverTlsAnswersAsKdigSees) {
  const auto& fx = test::TlsFixtures::get();
  auto unbound = start_unbound(/*with_tls=*/true);
  ASSERT_TRUE(test::wait_for_tcp_port(kUnboundTlsPort)) << unbound->output();
  auto ask = [&](const char* entry) {
    common::DialContext ctx;
    auto r = run(common::with_timeout(kExchangeGuard, exchange(client_of(entry), {*Name::parse("a.vesk.test")}, ctx)));
    EXPECT_TRUE(r.has_value()) << "exchange hung";
    return r ? std::move(*r) : std::unexpected(DnsClientError::tls("hung"));
  };
  // Verification is on: the test CA is not trusted by default.
  auto untrusted = ask("tls://127.0.0.1:8853#vesk.test");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind(), DnsClientErrorKind::Tls);
  EXPECT_NE(untrusted.error().display().find("unable to get local issuer certificate"), std::string::npos)
      << untrusted.error().display();

  detail::set_upstream_extra_roots({fx.read("ca.der")});
  const std::vector<std::string> kdig_tls{"+tls-ca=" + fx.path("ca.pem").string(),
                                          std::string("+tls-hostname=") + test::kFixtureHost};
  compare_all(kUnboundTlsPort, client_of("tls://127.0.0.1:8853#vesk.test"), kdig_tls);

  // Another server name than the certificate's: verification fails.
  auto wrong = ask("tls://127.0.0.1:8853#other.test");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), DnsClientErrorKind::Tls);
  EXPECT_NE(wrong.error().display().find("Hostname mismatch"), std::string::npos) << wrong.error().display();
  detail::set_upstream_extra_roots({});
}

}  // namespace
}  // namespace vesk::dns
