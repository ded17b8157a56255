// The upstream exchange against real DNS servers on 127.0.0.1: dnsmasq and
// unbound, each serving local records only (nothing is resolved off the
// machine). kdig asks the same questions; its rcodes and answers must equal
// ours, over UDP (a TXT answer beyond 512 bytes forces TC and then TCP) and
// over TCP, and through a test outbound that forwards to dnsmasq's TCP port.
// DNS over HTTPS goes through dnsdist in front of dnsmasq and must answer as
// dnsmasq does over UDP, also when a relay drops dnsdist's close_notify. Family lookups against an unbound zone with an SOA,
// CNAME chains, NODATA and NXDOMAIN must give the addresses and TTLs that
// kdig reads from the same server.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/async/timeout.hpp"
#include "common/bytes/byte_reader.hpp"
#include "dns/exchange.hpp"
#include "dns/fake_outbound.hpp"
#include "dns/family_lookup.hpp"
#include "support/async_test.hpp"
#include "support/dot_test_roots.hpp"
#include "support/netns.hpp"
#include "support/tls_fixtures.hpp"

namespace vesk::dns {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Peers run in the test thread's own namespace, so fixed ports are free.
constexpr std::uint16_t kDnsmasqPort = 5300;
constexpr std::uint16_t kUnboundPort = 5301;
constexpr std::uint16_t kUnboundTlsPort = 8853;
constexpr std::uint16_t kUnboundZonePort = 5302;
// Not 443: the Host header must still carry no port.
constexpr std::uint16_t kDnsdistDohPort = 8443;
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

  // dnsdist serving DNS over HTTPS on kDnsdistDohPort (paths "/dns-query"
  // and "/resolve") with the fixtures' chain for "vesk.test", in front of
  // dnsmasq.
  std::unique_ptr<test::ChildProcess> start_dnsdist() {
    const auto& fx = test::TlsFixtures::get();
    {
      std::ofstream conf(dir / "dnsdist.conf");
      conf << "setSecurityPollSuffix(\"\")\n"
           << "newServer({address=\"127.0.0.1:" << kDnsmasqPort << "\"})\n"
           << "addDOHLocal(\"127.0.0.1:" << kDnsdistDohPort << "\", \"" << fx.path("leaf_chain.pem").string()
           << "\", \"" << fx.path("leaf.key").string() << "\", {\"/dns-query\", \"/resolve\"})\n";
    }
    auto p = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "dnsdist", "--supervised", "--disable-syslog", "-C", (dir / "dnsdist.conf").string()});
    EXPECT_TRUE(test::wait_for_tcp_port(kDnsdistDohPort)) << p->output();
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

  vesk::test::set_dot_test_roots({fx.read("ca.der")});
  const std::vector<std::string> kdig_tls{"+tls-ca=" + fx.path("ca.pem").string(),
                                          std::string("+tls-hostname=") + test::kFixtureHost};
  compare_all(kUnboundTlsPort, client_of("tls://127.0.0.1:8853#vesk.test"), kdig_tls);

  // Another server name than the certificate's: verification fails.
  auto wrong = ask("tls://127.0.0.1:8853#other.test");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), DnsClientErrorKind::Tls);
  EXPECT_NE(wrong.error().display().find("Hostname mismatch"), std::string::npos) << wrong.error().display();
  vesk::test::set_dot_test_roots({});
}

TEST_F(DnsPeers, DnsdistOverHttpsAnswersAsDnsmasqOverUdp) {
  const auto& fx = test::TlsFixtures::get();
  auto dnsmasq = start_dnsmasq();
  auto dnsdist = start_dnsdist();
  const common::SocketAddr server{common::IpAddr::v4(0x7f000001), kDnsdistDohPort};

  // The test CA is not trusted by default.
  EXPECT_EQ(ours(doh_nameserver(server, test::kFixtureHost, "/dns-query"), kQuestions[0]).status.substr(0, 11),
            "ERROR tls: ");
  vesk::test::set_dot_test_roots({fx.read("ca.der")});
  const auto udp = client_of("udp://127.0.0.1:5300");
  for (const char* path : {"/dns-query", "/resolve"}) {
    const auto doh = doh_nameserver(server, test::kFixtureHost, path);
    for (const auto& q : kQuestions) {
      SCOPED_TRACE(std::string(path) + " " + q.name);
      const Seen want = ours(udp, q);
      ASSERT_FALSE(want.status.starts_with("ERROR")) << want;
      EXPECT_EQ(ours(doh, q), want);
    }
  }
  // A path dnsdist does not serve.
  EXPECT_EQ(ours(doh_nameserver(server, test::kFixtureHost, "/elsewhere"), kQuestions[0]).status,
            "ERROR invalid response: doh: non-200 status");
  vesk::test::set_dot_test_roots({});
}

// CloseNotifyStripper: a TCP relay on 127.0.0.1 in front of a TLS server that
// makes the server end its connections without close_notify, as many do. It
// passes the client's bytes as they come and the server's by whole records,
// holding back a last record that has the shape of an encrypted alert (an
// alert record of TLS 1.2, or a TLS 1.3 record of 19 bytes: the alert, its
// content type and the tag) until more follows. When the server ends the
// connection, such a held record is dropped.
class CloseNotifyStripper {
 public:
  CloseNotifyStripper(asio::io_context& io, std::uint16_t server_port)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)), server_port_(server_port) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // stripped: connections whose close_notify was dropped.
  int stripped = 0;

 private:
  static constexpr std::size_t kRecordHeader = 5;
  static constexpr std::uint8_t kAlert = 21;
  static constexpr std::uint8_t kApplicationData = 23;
  static constexpr std::size_t kTls13AlertRecord = kRecordHeader + 19;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto client = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(acceptor_.get_executor(), relay(std::move(client)), asio::detached);
    }
  }

  asio::awaitable<void> relay(asio::ip::tcp::socket client) {
    asio::ip::tcp::socket server(client.get_executor());
    co_await server.async_connect({asio::ip::address_v4::loopback(), server_port_}, asio::use_awaitable);
    using namespace asio::experimental::awaitable_operators;
    co_await (to_server(client, server) && to_client(server, client));
  }

  static asio::awaitable<void> to_server(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
    std::array<char, 4096> buf;
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::use_awaitable);
    }
    to.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  // alert_shaped: whether `held` is exactly one record that may be an alert.
  static bool alert_shaped(std::string_view held) {
    if (held.size() < kRecordHeader) return false;
    const std::size_t len = static_cast<std::uint8_t>(held[3]) << 8 | static_cast<std::uint8_t>(held[4]);
    if (held.size() != kRecordHeader + len) return false;
    const auto type = static_cast<std::uint8_t>(held[0]);
    return type == kAlert || (type == kApplicationData && held.size() == kTls13AlertRecord);
  }

  asio::awaitable<void> to_client(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
    std::string pending;  // the server's bytes not yet passed on
    std::array<char, 4096> buf;
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      pending.append(buf.data(), n);
      // Whole records go on, but for a last one that may be the alert.
      std::size_t at = 0;
      std::size_t last = 0;
      while (pending.size() - at >= kRecordHeader) {
        const std::size_t len = static_cast<std::uint8_t>(pending[at + 3]) << 8 | static_cast<std::uint8_t>(pending[at + 4]);
        if (pending.size() - at - kRecordHeader < len) break;
        last = at;
        at += kRecordHeader + len;
      }
      const std::size_t pass = alert_shaped(std::string_view(pending).substr(last, at - last)) ? last : at;
      if (pass == 0) continue;
      co_await asio::async_write(to, asio::buffer(pending.data(), pass), asio::use_awaitable);
      pending.erase(0, pass);
    }
    if (alert_shaped(pending)) {
      pending.clear();
      ++stripped;
    }
    if (!pending.empty()) co_await asio::async_write(to, asio::buffer(pending), asio::use_awaitable);
    to.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t server_port_;
};

// A server that ends each exchange without close_notify: dnsdist behind a
// relay that drops it. The replies end there and answer as dnsmasq does.
TEST_F(DnsPeers, DnsdistWithoutCloseNotifyAnswersAsDnsmasqOverUdp) {
  const auto& fx = test::TlsFixtures::get();
  auto dnsmasq = start_dnsmasq();
  auto dnsdist = start_dnsdist();
  CloseNotifyStripper stripper(io_, kDnsdistDohPort);
  vesk::test::set_dot_test_roots({fx.read("ca.der")});
  const auto udp = client_of("udp://127.0.0.1:5300");
  const auto doh = doh_nameserver({common::IpAddr::v4(0x7f000001), stripper.port()}, test::kFixtureHost, "/dns-query");
  for (const auto& q : kQuestions) {
    SCOPED_TRACE(q.name);
    const Seen want = ours(udp, q);
    ASSERT_FALSE(want.status.starts_with("ERROR")) << want;
    EXPECT_EQ(ours(doh, q), want);
  }
  EXPECT_EQ(stripper.stripped, static_cast<int>(std::size(kQuestions)));
  vesk::test::set_dot_test_roots({});
}

// kdig's reading of one family: the answer as lookup_set renders it.
std::string kdig_family(std::uint16_t port, const std::string& name, RecordType type) {
  test::ChildProcess child({"kdig", "@127.0.0.1", "-p", std::to_string(port), "+noall", "+header", "+answer",
                            "+authority", name, record_type_name(type)});
  child.wait_for_line([](std::string_view) { return false; });
  std::string status;
  std::vector<std::string> addrs;
  std::optional<std::uint32_t> ttl;
  std::optional<std::uint32_t> negative;
  auto lower = [](std::optional<std::uint32_t>& slot, std::uint32_t v) { slot = slot ? std::min(*slot, v) : v; };
  std::istringstream lines(child.output());
  for (std::string line; std::getline(lines, line);) {
    if (auto at = line.find("status: "); at != std::string::npos) {
      status = line.substr(at + 8, line.find(';', at) - at - 8);
      continue;
    }
    if (line.empty() || line.starts_with(";;")) continue;
    std::istringstream f(line);
    std::string owner, rtype, data;
    std::uint32_t record_ttl = 0;
    std::string cls;
    f >> owner >> record_ttl >> cls >> rtype;
    if (rtype == "SOA") {
      // mname rname serial refresh retry expire minimum: the last field.
      std::string field;
      std::string last;
      while (f >> field) last = field;
      lower(negative, std::min<std::uint32_t>(record_ttl, static_cast<std::uint32_t>(std::stoul(last))));
      continue;
    }
    lower(ttl, record_ttl);
    if (rtype == record_type_name(type)) {
      f >> data;
      addrs.push_back(data);
    }
  }
  if (status == "NXDOMAIN") return fmt::format("NxDomain({}s)", negative.value_or(0));
  if (status != "NOERROR") return "status " + status;
  if (addrs.empty()) return fmt::format("NoData({}s)", negative.value_or(0));
  // unbound rotates the records of a set between queries.
  std::sort(addrs.begin(), addrs.end());
  return fmt::format("Addresses({};{}s)", fmt::join(addrs, ","), ttl.value_or(0));
}

std::string family_text(const std::optional<FamilyAnswer>& a) {
  if (!a) return "-";
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(a->ttl).count();
  switch (a->kind) {
    case FamilyAnswer::Kind::Addresses: {
      std::vector<std::string> ips;
      for (const auto& ip : a->addresses) ips.push_back(ip.to_string());
      std::sort(ips.begin(), ips.end());
      return fmt::format("Addresses({};{}s)", fmt::join(ips, ","), secs);
    }
    case FamilyAnswer::Kind::NoData: return fmt::format("NoData({}s)", secs);
    case FamilyAnswer::Kind::NxDomain: return fmt::format("NxDomain({}s)", secs);
    case FamilyAnswer::Kind::Failed: return "Failed";
  }
  return "?";
}

TEST_F(DnsPeers, FamilyLookupsReadUnboundAsKdigDoes) {
  {
    std::ofstream zone(dir / "fam.zone");
    zone << "$ORIGIN fam.test.\n"
         << "@ 3600 IN SOA ns.fam.test. admin.fam.test. 1 7200 900 1209600 120\n"
         << "@ 3600 IN NS ns.fam.test.\n"
         << "ns 300 IN A 10.0.1.53\n"
         << "a 300 IN A 10.0.1.1\na 300 IN A 10.0.1.3\na 250 IN AAAA fd00::1\n"
         << "www 200 IN CNAME mid.fam.test.\nmid 100 IN CNAME a.fam.test.\n"
         << "v4only 60 IN A 10.0.1.2\n"
         << "loop 80 IN CNAME loop2.fam.test.\nloop2 80 IN CNAME loop.fam.test.\n";
    std::ofstream conf(dir / "unbound-zone.conf");
    // The auth zone answers with the CNAME chain chased; "fam.test"
    // transparent lets queries past the local zones to it.
    conf << "server:\n  interface: 127.0.0.1@" << kUnboundZonePort << "\n"
         << "  do-ip6: no\n  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n  chroot: \"\"\n"
         << "  username: \"\"\n  directory: \"" << dir.string() << "\"\n"
         << "  pidfile: \"" << (dir / "unbound-zone.pid").string() << "\"\n"
         << "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
         << "  local-zone: \".\" refuse\n  local-zone: \"test.\" nodefault\n"
         << "  local-zone: \"fam.test.\" transparent\n"
         << "auth-zone:\n  name: \"fam.test.\"\n  zonefile: \"" << (dir / "fam.zone").string() << "\"\n"
         << "  for-downstream: yes\n  for-upstream: no\n  fallback-enabled: no\n";
  }
  test::ChildProcess unbound({"unbound", "-d", "-c", (dir / "unbound-zone.conf").string()});
  ASSERT_TRUE(unbound.wait_for_line([](std::string_view l) { return l.find("start of service") != l.npos; }))
      << unbound.output();
  const auto client = client_of("udp://127.0.0.1:5302");
  for (const char* name : {"www.fam.test", "a.fam.test", "v4only.fam.test", "nx.fam.test", "loop.fam.test"}) {
    SCOPED_TRACE(name);
    const std::string a = kdig_family(kUnboundZonePort, name, RecordType::A);
    const std::string aaaa = kdig_family(kUnboundZonePort, name, RecordType::AAAA);
    auto look = [&](QueryFamilies f) {
      common::DialContext ctx;
      auto r = run(lookup_set(client, name, f, /*ipv6=*/true, ctx));
      if (!r) return "error " + r.error().display();
      EXPECT_EQ(r->text, "127.0.0.1:5302");
      return family_text(r->ipv4) + " " + family_text(r->ipv6);
    };
    EXPECT_EQ(look(QueryFamilies::ipv4()), a + " -");
    EXPECT_EQ(look(QueryFamilies::ipv6()), "- " + aaaa);
    // Both: an NXDOMAIN for A answers both families.
    EXPECT_EQ(look(QueryFamilies::both()), a.starts_with("NxDomain") ? a + " " + a : a + " " + aaaa);
  }
}

}  // namespace
}  // namespace vesk::dns
