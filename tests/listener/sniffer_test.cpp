/*
 * Runs the TLS and HTTP sniffer against bytes a client has written to a pipe, then checks the name
 * left in the connection's metadata. settings_with builds the matcher and asking_for the metadata
 * as it stands before sniffing. The fixture's sniff writes the client's bytes, runs
 * sniff_connection to its end and reads the same bytes back, so a test that uses it also checks
 * that sniffing loses nothing. The metadata travels by value through sniff, which lets a test
 * compare the state before and after.
 */
#include "listener/sniffer.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_hello.hpp"
#include "common/ip_addr.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/stream_pipe.hpp"

namespace vesk::listener {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The mixed case makes a comparison with kSniLower also check that the sniffed name is
// lower-cased.
constexpr char kSni[] = "Real.Example.ORG";
constexpr char kSniLower[] = "real.example.org";

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// `edit` runs after the switch and the timeout are set, so a case can undo either of them. An
// empty function leaves the defaults as they are.
SnifferMatcher settings_with(const std::function<void(common::SnifferConfig&)>& edit = {}) {
  common::SnifferConfig c = common::default_sniffer_config();
  c.enable = true;
  // Long enough never to decide a test whose bytes are on their way.
  c.timeout = 5s;
  if (edit) edit(c);
  return build_sniffer_matcher(std::move(c));
}

common::Metadata asking_for(std::string_view host, std::uint16_t port) {
  common::Metadata m;
  m.host = host;
  m.destinationIP = common::parse_ip_host(host);
  m.destinationPort = port;
  return m;
}

class SnifferTest : public test::AsyncTest {
 protected:
  // Runs the sniffer on a fresh connection whose client has sent `sent`
  // (read `chunk` bytes at a time), and checks that every byte is still
  // there to read afterwards, in order.
  common::Metadata sniff(const SnifferMatcher& s, common::Metadata m, const Bytes& sent,
                         const Bytes& already_read = {}, std::size_t chunk = 4096) {
    // `pair` lives until sniff returns, so the client end stays open and a client with nothing
    // more to send looks silent, not closed.
    auto pair = test::make_pipe(test::PipeOptions{.max_read_chunk = chunk});
    if (!sent.empty()) run(test::write_all(*pair.a, sent));
    // The read-back has to use `stream`, the variable the sniffer was given, because pair.b has
    // been moved from.
    common::BoxedStream stream = std::move(pair.b);
    run(sniff_connection(s, stream, m, already_read));
    // Covers `sent` alone: bytes passed as `already_read` were taken off the connection earlier
    // and must not show up in it again.
    EXPECT_EQ(run(test::read_exact(*stream, sent.size())), sent) << "the sniffer lost bytes";
    return m;
  }
};

TEST_F(SnifferTest, WhenAndWhatItSniffs) {
  const Bytes hello = test::boringssl_client_hello(kSni);
  // The Host value carries a port and capitals; the expected result is plain "web.example".
  const Bytes http = text_bytes("GET / HTTP/1.1\r\nHost: Web.Example:8080\r\n\r\n");
  struct Case {
    const char* name;
    std::function<void(common::SnifferConfig&)> edit;
    std::string host;
    std::uint16_t port;
    Bytes sent;
    std::string want_sniffed;
    std::string want_host;  // empty: unchanged
  };
  // The three asked.example rows belong together: under the default settings a domain is left
  // alone, and it is sniffed once force-domain covers it or parse-pure-ip is off.
  const Case cases[] = {
      {"off", [](auto& c) { c.enable = false; }, "192.0.2.1", 443, hello, "", ""},
      {"IP literal on 443", {}, "192.0.2.1", 443, hello, kSniLower, ""},
      {"no host, address only", {}, "", 443, hello, kSniLower, ""},
      {"bracketed IPv6 on 8443", {}, "[2001:db8::1]", 8443, hello, kSniLower, ""},
      {"domain under parse-pure-ip", {}, "asked.example", 443, hello, "", ""},
      {"domain in force-domain", [](auto& c) { c.force_domain = {"+.example"}; }, "asked.example", 443, hello,
       kSniLower, ""},
      {"parse-pure-ip off", [](auto& c) { c.parse_pure_ip = false; }, "asked.example", 443, hello, kSniLower, ""},
      {"port not listed", {}, "192.0.2.1", 444, hello, "", ""},
      {"HTTP port reads Host", {}, "192.0.2.1", 80, http, "web.example", ""},
      {"HTTP bytes on a TLS port", {}, "192.0.2.1", 443, http, "", ""},
      {"a port in both lists is sniffed for HTTP", [](auto& c) { c.http_ports.push_back(443); }, "192.0.2.1", 443,
       http, "web.example", ""},
      {"no ports", [](auto& c) { c.tls_ports.clear(), c.http_ports.clear(); }, "192.0.2.1", 443, hello, "", ""},
      {"skip-domain", [](auto& c) { c.skip_domain = {"+.example.org"}; }, "192.0.2.1", 443, hello, "", ""},
      {"override-destination", [](auto& c) { c.override_destination = true; }, "192.0.2.1", 443, hello,
       kSniLower, kSniLower},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const common::Metadata before = asking_for(c.host, c.port);
    const common::Metadata after = sniff(settings_with(c.edit), before, c.sent);
    EXPECT_EQ(after.sniffHost.view(), c.want_sniffed);
    // Sniffing by itself leaves the requested host alone; just the override-destination row fills
    // want_host.
    EXPECT_EQ(after.host.view(), c.want_host.empty() ? c.host : c.want_host);
    // Holds for the override row too: replacing the host does not touch the address.
    EXPECT_EQ(after.destinationIP, before.destinationIP);
  }
}

TEST_F(SnifferTest, HelloArrivingInPiecesIsReadWhole) {
  const Bytes hello = test::boringssl_client_hello(kSni);
  // Makes sure the hello is long enough to be cut up: 201 bytes in reads of at most 3 need at
  // least 67 reads.
  ASSERT_GT(hello.size(), 200u);
  // Reads of 3 bytes cut the record header, then the body many times.
  const common::Metadata m = sniff(settings_with(), asking_for("192.0.2.1", 443), hello, {}, 3);
  EXPECT_EQ(m.sniffHost.view(), kSniLower);
}

TEST_F(SnifferTest, GivesUpAtTheTimeout) {
  const Bytes hello = test::boringssl_client_hello(kSni);
  // Replaces the 5 s of settings_with. The client end stays open, so the timeout is what ends the
  // sniff.
  const auto quick = [](common::SnifferConfig& c) { c.timeout = 30ms; };
  // A silent client, and a record whose rest never comes.
  for (const Bytes& sent : {Bytes{}, Bytes(hello.begin(), hello.begin() + 100)}) {
    SCOPED_TRACE(sent.size());
    const common::Metadata m = sniff(settings_with(quick), asking_for("192.0.2.1", 443), sent);
    EXPECT_TRUE(m.sniffHost.empty());
  }
}

// An HTTP CONNECT client may send its ClientHello with the CONNECT head; the
// proxy has read those bytes already.
TEST_F(SnifferTest, BytesAlreadyReadComeFirst) {
  const Bytes hello = test::boringssl_client_hello(kSni);
  // The two parts join up to exactly `hello`, cut inside the record body.
  const Bytes head(hello.begin(), hello.begin() + 100), rest(hello.begin() + 100, hello.end());
  const Bytes http = text_bytes("GET / HTTP/1.1\r\nHost: Web.Example\r\n\r\n");
  // With an hour to wait, a sniff that waited for more bytes would hang.
  const auto patient = [](common::SnifferConfig& c) { c.timeout = 1h; };
  struct Case {
    const char* name;
    std::uint16_t port;
    // `already_read` goes straight to the sniffer, while `sent` waits in the pipe.
    Bytes already_read, sent;
    std::string want;
  };
  // Where `sent` is empty, the name can come from `already_read` alone. The split row needs both
  // parts joined in order.
  const Case cases[] = {
      {"whole hello read", 443, hello, {}, kSniLower},
      {"hello split between read and socket", 443, head, rest, kSniLower},
      {"HTTP head read", 80, http, {}, "web.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const common::Metadata m = sniff(settings_with(patient), asking_for("192.0.2.1", c.port), c.sent, c.already_read);
    EXPECT_EQ(m.sniffHost.view(), c.want);
  }
}

TEST_F(SnifferTest, ClientThatClosesOrFailsIsNotWaitedFor) {
  const Bytes hello = test::boringssl_client_hello(kSni);
  const Bytes part(hello.begin(), hello.begin() + 100);
  // Both faults strike after the 100th byte, so the sniffer gets the whole part first and then an
  // end of stream or a reset.
  const test::PipeFault faults[] = {test::PipeFault::eof_after(part.size()),
                                    test::PipeFault::reset_after(part.size())};
  for (const test::PipeFault& fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault.kind));
    // Built by hand because the sniff helper has no way to pass a fault.
    auto pair = test::make_pipe(test::PipeOptions{.fault = fault});
    run(test::write_all(*pair.a, part));
    common::BoxedStream stream = std::move(pair.b);
    common::Metadata m = asking_for("192.0.2.1", 443);
    // With an hour to wait, only the end or the failure can end the sniff.
    run(sniff_connection(settings_with([](auto& c) { c.timeout = 1h; }), stream, m));
    EXPECT_TRUE(m.sniffHost.empty());
    // What came before the end is still there for the relay.
    EXPECT_EQ(run(test::read_exact(*stream, part.size())), part);
  }
}

TEST_F(SnifferTest, LogLineEscapesTheSniffedName) {
  test::LogCapture logs("debug");
  // The name holds an escape byte, which a terminal would take as the start of a control sequence.
  const Bytes hello = test::hand_client_hello("Evil\x1b[2J.example");
  const common::Metadata m = sniff(settings_with(), asking_for("192.0.2.1", 443), hello);
  // The metadata keeps the raw escape byte and lower-cases the letters around it; escaping is left
  // to the log line.
  EXPECT_EQ(m.sniffHost.view(), "evil\x1b[2j.example");
  // Without this flag the test would pass when no line was logged, since the loop would then check
  // nothing.
  bool seen = false;
  for (const std::string& e : logs.events()) {
    // The search text stops just before the escape byte, so it finds the line whether or not that
    // byte was escaped.
    if (e.find("sniffer: :0: --> 192.0.2.1:443 (tcp) → evil") == std::string::npos) continue;
    seen = true;
    EXPECT_EQ(e.find('\x1b'), std::string::npos) << e;
  }
  EXPECT_TRUE(seen);
}

TEST(SniffHttpRequestHost, AppliesTheHostOfAHead) {
  // The request line names x and the Host header another name, so the result shows which of them
  // is read.
  const Bytes head = text_bytes("GET http://x/ HTTP/1.1\r\nHost: Web.Example\r\n\r\n");
  struct Case {
    const char* name;
    std::function<void(common::SnifferConfig&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"applied", {}, "web.example"},
      {"off", [](auto& c) { c.enable = false; }, ""},
      {"skipped", [](auto& c) { c.skip_domain = {"web.example"}; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::Metadata m = asking_for("x", 80);
    sniff_http_request_host(settings_with(c.edit), head, m);
    EXPECT_EQ(m.sniffHost.view(), c.want);
    EXPECT_EQ(m.host.view(), "x");
  }
  // A Host value that is no host after trimming is not used, even where the
  // sniffed name would override the destination.
  common::Metadata m = asking_for("x", 80);
  // With override_destination on, an accepted name would also replace `host`, so both fields are
  // checked.
  sniff_http_request_host(settings_with([](auto& c) { c.override_destination = true; }),
                          text_bytes("GET http://x/ HTTP/1.1\r\nHost: a :80\r\n\r\n"), m);
  EXPECT_EQ(m.sniffHost.view(), "");
  EXPECT_EQ(m.host.view(), "x");
}

}  // namespace
}  // namespace vesk::listener
