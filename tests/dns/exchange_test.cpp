/*
 * Runs DNS exchanges against small servers on the loopback interface and checks what the client
 * makes of their replies, errors and silences. A query goes from ask() through exchange() to a
 * responder coroutine on the same io_, so client and server take turns while run() drives the
 * context. Responders put a telling IPv4 address in each answer, and the tests read it back to
 * learn which datagram, transport or connection was used. The later tests work without a server:
 * they check the idle-connection cache with made-up times, proxy failures, response validation,
 * and the error, duration and hex texts.
 */
#include "dns/exchange.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/ip_addr_asio.hpp"
#include "dns/tcp_conn_cache.hpp"
#include "fake_outbound.hpp"
#include "udp_responder.hpp"
#include "support/async_test.hpp"

namespace vesk::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

const common::IpAddr kLoopback = common::IpAddr::v4(0x7f000001);

// The parse result is dereferenced unchecked, so pass only names known to be valid.
Query query_for(const char* name, RecordType t = RecordType::A) { return {*Name::parse(name), t}; }

// answer: a response to `q` with one A record for `ip`.
Message answer(const Message& q, std::uint32_t ip) {
  Message m;
  // Copying the query's header carries over its ID and opcode, which validate_response compares;
  // without them the client would reject the answer.
  m.header = q.header;
  m.header.qr = true;
  m.header.ra = true;
  m.questions = q.questions;
  // at(0) throws on a query without questions, so q must have at least one.
  m.answers.push_back(address_record(q.questions.at(0).name, 60, common::IpAddr::v4(ip)));
  return m;
}

Bytes encode(const Message& m) { return *encode_message(m); }

// Puts the two-byte length, high byte first, before the message as DNS over TCP requires: 300
// bytes give the prefix 0x01 0x2c. The message must not exceed 65535 bytes, the most the prefix
// can state.
Bytes framed(const Bytes& msg) {
  Bytes out;
  out.reserve(msg.size() + 2);
  out.push_back(static_cast<std::uint8_t>(msg.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(msg.size()));
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

// Needs an answer whose first record holds an address; at(0) throws if there are no answers, so
// the tests check for success first where an error is plausible.
std::uint32_t first_ip(const Message& m) { return record_ip(m.answers.at(0))->to_u32(); }

// A DNS-over-TCP responder on 127.0.0.1. Each connection reads framed
// queries and hands them to `on_query`, which writes what it likes and says
// whether to keep the connection open.
class TcpResponder {
 public:
  using Handler = std::function<asio::awaitable<bool>(tcp::socket&, const Message&, int conn)>;

  // Port 0 lets the system pick a free port, which port() then reports. The acceptor listens as
  // soon as it is constructed, but connections are served only while io is being run.
  TcpResponder(asio::io_context& io, Handler h, std::uint16_t port = 0)
      : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), port)), handler_(std::move(h)) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  // Closing the acceptor ends accept_loop through its error code, and closing the sockets makes
  // their pending reads fail, which ends serve. The error_code overloads keep the destructor from
  // throwing.
  ~TcpResponder() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& s : open_) s->close(ec);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }
  // close_all closes every connection from the server side.
  void close_all() {
    boost::system::error_code ec;
    // Closed sockets stay in the list, so a later call or the destructor meets them again; the
    // error that gives goes into ec and is ignored.
    for (auto& s : open_) s->shutdown(tcp::socket::shutdown_both, ec), s->close(ec);
  }

  // Writes the framed answer and keeps the connection.
  static asio::awaitable<bool> answer_with(tcp::socket& s, const Message& q, std::uint32_t ip) {
    // The framed temporary lives until the end of the full co_await expression, so the buffer
    // stays valid while the write is suspended.
    co_await asio::async_write(s, asio::buffer(framed(encode(answer(q, ip)))), asio::use_awaitable);
    co_return true;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto s = std::make_shared<tcp::socket>(co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec)));
      if (ec) co_return;
      // The list shares ownership with serve, which lets close_all and the destructor reach a
      // socket whose coroutine is waiting in a read.
      open_.push_back(s);
      // Each connection gets its own coroutine, so an unfinished one does not hold up the next
      // accept. The post-increment numbers connections from 0, while accepted() reports how many
      // there have been.
      asio::co_spawn(acceptor_.get_executor(), serve(s, accepted_++), asio::detached);
    }
  }
  // Taking the shared_ptr by value keeps the socket alive for the whole coroutine. A client that
  // hangs up shows as an exception from async_read, which is the normal end of a connection and is
  // swallowed.
  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> s, int conn) {
    try {
      for (;;) {
        std::uint8_t len[2];
        co_await asio::async_read(*s, asio::buffer(len), asio::use_awaitable);
        // Parentheses pick the size constructor: the bytes 0x01 0x2c give a buffer of 256 + 44 =
        // 300 bytes. async_read then fills it completely, however the stream was split.
        Bytes msg(std::size_t{len[0]} << 8 | len[1]);
        co_await asio::async_read(*s, asio::buffer(msg), asio::use_awaitable);
        // The decoded query is dereferenced unchecked, so clients must send well-formed messages.
        // A handler that returns false ends the loop and the socket is closed below.
        if (!co_await handler_(*s, *decode_message(msg), conn)) break;
      }
    } catch (const boost::system::system_error&) {
    }
    boost::system::error_code ec;
    s->close(ec);
  }

  tcp::acceptor acceptor_;
  Handler handler_;
  int accepted_ = 0;
  std::vector<std::shared_ptr<tcp::socket>> open_;
};

using fake::UdpResponder;

class Exchange : public test::AsyncTest {
 protected:
  // ctx lives on this frame and is handed to the coroutine; that works because run() returns only
  // with the finished result.
  std::expected<Message, DnsClientError> ask(const UpstreamClientPtr& client, Query q) {
    common::DialContext ctx;
    return run(exchange(client, std::move(q), ctx));
  }
  UpstreamClientPtr udp_client(std::uint16_t port) {
    return std::make_shared<UpstreamClient>(UdpUpstream{{kLoopback, port}}, kUpstreamTimeout);
  }
  // The time-out is a parameter so that a test of a silent server can use a short one.
  UpstreamClientPtr tcp_client(std::uint16_t port, std::chrono::milliseconds timeout = kUpstreamTimeout) {
    return std::make_shared<UpstreamClient>(TcpUpstream{{kLoopback, port}}, timeout);
  }
};

// No server is started: the response has to be built from the query alone, with its question
// echoed, the configured rcode set and no answers.
TEST_F(Exchange, RcodeUpstreamAnswersLocally) {
  auto client = std::make_shared<UpstreamClient>(RcodeUpstream{Rcode::Refused}, kUpstreamTimeout);
  auto r = ask(client, query_for("blocked.example", RecordType::AAAA));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->rcode(), Rcode::Refused);
  EXPECT_TRUE(r->header.qr);
  EXPECT_TRUE(r->header.rd);
  EXPECT_TRUE(r->header.ra);
  ASSERT_EQ(r->questions.size(), 1u);
  EXPECT_EQ(r->questions[0].name.to_string(), "blocked.example");
  EXPECT_EQ(r->questions[0].qtype, RecordType::AAAA);
  EXPECT_TRUE(r->answers.empty());
}

// Each server replies to one query with two datagrams, the bad one first. Bad answers that carry a
// record use address 9, so accepting one would show up as a wrong first_ip, and failing on one
// would show up as an error.
TEST_F(Exchange, UdpSkipsInvalidDatagramsUntilAValidOne) {
  struct Case {
    const char* name;
    std::function<Bytes(const Message&)> bad;
  };
  const Case cases[] = {
      {"wrong ID", [](const Message& q) { Message m = answer(q, 9); m.header.id ^= 1; return encode(m); }},
      {"QR clear", [](const Message& q) { Message m = answer(q, 9); m.header.qr = false; return encode(m); }},
      {"garbage", [](const Message&) { return Bytes{0xde, 0xad}; }},
      {"other name", [](const Message& q) {
         Message m = answer(q, 9);
         m.questions[0].name = *Name::parse("other.example");
         return encode(m);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpResponder server(io_, [&](const Message& q) { return std::vector<Bytes>{c.bad(q), encode(answer(q, 0x01020304))}; });
    auto r = ask(udp_client(server.port()), query_for("www.example"));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(first_ip(*r), 0x01020304u);
  }
}

TEST_F(Exchange, TruncatedUdpAnswerIsAskedAgainOverTcp) {
  TcpResponder tcp_server(io_, [](tcp::socket& s, const Message& q, int) { return TcpResponder::answer_with(s, q, 0x0a0a0a0a); });
  // The UDP socket shares the TCP port number, as a real server's does.
  udp::socket udp_sock(io_, udp::endpoint(asio::ip::address_v4::loopback(), tcp_server.port()));
  // co_spawn is given the lambda itself, not the awaitable from calling it, so it keeps the
  // closure alive while the coroutine is suspended. The body handles a single datagram; a second
  // UDP query would go unanswered.
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    Bytes buf(512);
    udp::endpoint from;
    const std::size_t n = co_await udp_sock.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    Message m = answer(*decode_message(std::span(buf.data(), n)), 0x01010101);
    m.header.tc = true;
    co_await udp_sock.async_send_to(asio::buffer(encode(m)), from, asio::use_awaitable);
  }, asio::detached);
  auto r = ask(udp_client(tcp_server.port()), query_for("big.example"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(first_ip(*r), 0x0a0a0a0au);
  // A clear TC bit together with one accepted connection shows that the truncated reply was
  // dropped and replaced, not merged.
  EXPECT_FALSE(r->header.tc);
  EXPECT_EQ(tcp_server.accepted(), 1);
}

TEST_F(Exchange, TcpResponseShorterThanItsLengthFails) {
  TcpResponder server(io_, [](tcp::socket& s, const Message& q, int) -> asio::awaitable<bool> {
    Bytes msg = framed(encode(answer(q, 1)));
    // The message is shorter than 256 bytes, so its high length byte was 0 and setting it to 1
    // adds exactly 256: a 45-byte message is announced as 301.
    msg[0] = 0x01;  // announce 256 + n bytes, send fewer, then close
    co_await asio::async_write(s, asio::buffer(msg), asio::use_awaitable);
    // Returning false makes serve close the socket, so the client meets the end of the stream
    // while still waiting for the missing 256 bytes.
    co_return false;
  });
  auto r = ask(tcp_client(server.port()), query_for("www.example"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DnsClientErrorKind::Io);
  EXPECT_EQ(r.error().io_error().kind(), common::IoErrorKind::UnexpectedEof);
}

// The connection number is added to 0x0b000000, so the last byte of each answer names the
// connection that carried it. All queries share one client, because the idle connections are kept
// per client.
TEST_F(Exchange, TcpConnectionsAreCachedAndRetired) {
  TcpResponder server(io_, [](tcp::socket& s, const Message& q, int conn) {
    return TcpResponder::answer_with(s, q, 0x0b000000 + static_cast<std::uint32_t>(conn));
  });
  auto client = tcp_client(server.port());

  // Second query reuses the first connection.
  ASSERT_EQ(first_ip(*ask(client, query_for("a.example"))), 0x0b000000u);
  ASSERT_EQ(first_ip(*ask(client, query_for("b.example"))), 0x0b000000u);
  EXPECT_EQ(server.accepted(), 1);

  // The server closes the idle connection: the next query sees no error and
  // runs on a fresh one.
  server.close_all();
  auto r = ask(client, query_for("c.example"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(first_ip(*r), 0x0b000001u);
  EXPECT_EQ(server.accepted(), 2);

  // Raising the client's generation closes the idle one (still open at the
  // server) and the next query connects anew.
  EXPECT_EQ(close_pooled_connections(*client), 1u);
  EXPECT_EQ(first_ip(*ask(client, query_for("d.example"))), 0x0b000002u);
  EXPECT_EQ(server.accepted(), 3);

  // So does the process-wide generation, without touching the cache.
  raise_dns_connection_generation();
  EXPECT_EQ(first_ip(*ask(client, query_for("e.example"))), 0x0b000003u);
  EXPECT_EQ(server.accepted(), 4);
}

TEST_F(Exchange, SilentCachedConnectionGivesWayToAFreshOne) {
  // The first connection answers once and then never again; later ones answer.
  int answered_on_first = 0;
  TcpResponder server(io_, [&](tcp::socket& s, const Message& q, int conn) -> asio::awaitable<bool> {
    // The post-increment lets the first query on connection 0 see 0 and be answered, while the
    // second sees 1 and is held. For other connections the && stops before the counter.
    if (conn == 0 && answered_on_first++ > 0) {
      // Hold the query unanswered until the client gives up on the connection.
      std::uint8_t b;
      boost::system::error_code ec;
      // This read ends when the client closes its side; the error lands in ec, so the coroutine
      // finishes normally.
      co_await s.async_read_some(asio::buffer(&b, 1), asio::redirect_error(asio::use_awaitable, ec));
      co_return false;
    }
    co_return co_await TcpResponder::answer_with(s, q, 0x0c000000 + static_cast<std::uint32_t>(conn));
  });
  // Time-out 20 ms: the reused connection gets 10 ms.
  auto client = tcp_client(server.port(), std::chrono::milliseconds(20));
  // This query leaves connection 0 in the cache. The next one tries it, gets nothing within its
  // share of the time-out, and must still succeed on connection 1 in the time left.
  ASSERT_EQ(first_ip(*ask(client, query_for("a.example"))), 0x0c000000u);
  auto r = ask(client, query_for("b.example"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(first_ip(*r), 0x0c000001u);
}

TEST_F(Exchange, IdleCacheKeepsFourAndExpiresAfterThirtySeconds) {
  TcpConnCache cache;
  // Times are passed in as offsets from t0, so thirty seconds of idling are tested without
  // waiting. The cache never uses the streams here, so null ones will do.
  const auto t0 = TcpConnCache::Clock::now();
  const Generations gen = cache.current();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(cache.give_back({nullptr, gen, {}}, gen, t0 + std::chrono::seconds(i)), i < 4) << i;
  // The fifth connection was turned away rather than pushing out an older one, so those stamped 0
  // to 3 s remain.
  EXPECT_EQ(cache.idle_count(), 4u);
  // At 31 s the ones last used at 0 s and 1 s have been idle 30 s or more
  // and go; of the rest the most recently returned comes out first.
  auto taken = cache.take(gen, t0 + std::chrono::seconds(31));
  ASSERT_TRUE(taken.has_value());
  // The entries went in with an empty last_used, so this also shows that give_back stamps them
  // with the time it was passed.
  EXPECT_EQ(taken->last_used, t0 + std::chrono::seconds(3));
  // The one left was last used at 2 s and has been idle for 29 s, just under the limit.
  EXPECT_EQ(cache.idle_count(), 1u);
  // Another generation is neither handed out nor taken back.
  EXPECT_FALSE(cache.take({gen.global + 1, gen.client}, t0).has_value());
  // The failed take also discarded the connection of the old generation instead of leaving it in
  // the cache.
  EXPECT_EQ(cache.idle_count(), 0u);
  EXPECT_FALSE(cache.give_back({nullptr, {gen.global, gen.client + 1}, {}}, gen, t0));
}

TEST_F(Exchange, ProxiedUpstreamDialsThroughTheOutbound) {
  TcpResponder server(io_, [](tcp::socket& s, const Message& q, int) { return TcpResponder::answer_with(s, q, 0x0d0d0d0d); });
  // The fake outbound appends a record for each dial; sharing the log lets the test read it after
  // the exchange.
  auto log = std::make_shared<std::vector<fake::DialRecord>>();
  const common::SocketAddr upstream{common::IpAddr::v4(0xc0000235), 53};  // never contacted directly
  auto client = std::make_shared<UpstreamClient>(
      UdpUpstream{upstream}, kUpstreamTimeout, fake::forwarding_proxy(common::SocketAddr{kLoopback, server.port()}, log));
  common::DialContext ctx;
  // Marks the context as being inside the host resolver before the exchange starts; the last check
  // expects the dial to have seen that mark.
  auto in_resolver = ctx.enter_host_resolver();
  auto r = run(exchange(client, query_for("www.example"), ctx));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(first_ip(*r), 0x0d0d0d0du);
  ASSERT_EQ(log->size(), 1u);
  const common::Metadata& md = (*log)[0].metadata;
  EXPECT_EQ(md.type, common::InboundType::Inner);
  // The upstream is configured as UDP, yet the proxied dial asks for TCP, which is why a
  // TcpResponder stands at the other end.
  EXPECT_EQ(md.network, common::Network::Tcp);
  EXPECT_EQ(md.destinationIP, upstream.ip);
  // The host is the upstream address as text: 0xc0000235 is 192.0.2.53.
  EXPECT_EQ(std::string_view(md.host), "192.0.2.53");
  EXPECT_EQ(md.destinationPort, 53);
  EXPECT_TRUE((*log)[0].in_host_resolver);
}

TEST_F(Exchange, ProxyFailuresAndEncryptedProxiedUpstreams) {
  const common::SocketAddr upstream{common::IpAddr::v4(0xc0000235), 53};
  // Without a target address the fake outbound refuses every dial, and its message must reach the
  // caller behind the dial prefix.
  auto refused = std::make_shared<UpstreamClient>(TcpUpstream{upstream}, kUpstreamTimeout, fake::forwarding_proxy(std::nullopt));
  auto r = ask(refused, query_for("www.example"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DnsClientErrorKind::Io);
  EXPECT_EQ(r.error().display(), "io: dns-via-proxy dial: Proxy error: test outbound refuses");

  auto tls = std::make_shared<UpstreamClient>(
      TlsUpstream{{upstream.ip, 853}, std::make_shared<const std::string>("dot.example")}, kUpstreamTimeout,
      fake::forwarding_proxy(std::nullopt));
  // The same refusing outbound is used, but the error is of kind Tls and not the refusal, so the
  // encrypted upstream is rejected for its type.
  r = ask(tls, query_for("www.example"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DnsClientErrorKind::Tls);
  EXPECT_TRUE(r.error().display().starts_with("tls: DoT/DoH routing through a proxy is not implemented yet"));
}

// Each case alters a valid answer and names the error expected. Cases that break two fields fix
// the order of the checks: with both the ID and QR wrong, the ID mismatch must be the one
// reported.
TEST(ValidateResponse, ChecksInOrder) {
  Message q = query_message(query_for("www.example"));
  struct Case {
    const char* name;
    std::function<void(Message&)> change;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"valid", [](Message&) {}, nullptr},
      {"name case differs", [](Message& m) { m.questions[0].name = *Name::parse("WWW.Example"); }, nullptr},
      {"rcode ignored", [](Message& m) { m.set_rcode(Rcode::ServFail); }, nullptr},
      {"ID, before QR", [](Message& m) { m.header.id ^= 1; m.header.qr = false; }, "invalid response: response ID mismatch"},
      {"QR, before opcode",
       [](Message& m) { m.header.qr = false; m.header.opcode = Opcode::Status; },
       "invalid response: received DNS query as response"},
      {"opcode", [](Message& m) { m.header.opcode = Opcode::Notify; }, "invalid response: response opcode mismatch"},
      {"no question", [](Message& m) { m.questions.clear(); }, "invalid response: response question count mismatch"},
      {"two questions", [](Message& m) { m.questions.push_back(m.questions[0]); },
       "invalid response: response question count mismatch"},
      {"name", [](Message& m) { m.questions[0].name = *Name::parse("www.example.org"); },
       "invalid response: response question name mismatch"},
      {"type", [](Message& m) { m.questions[0].qtype = RecordType::AAAA; },
       "invalid response: response question type mismatch"},
      {"class", [](Message& m) { m.questions[0].qclass = RecordClass::CH; },
       "invalid response: response question class mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh answer for each case keeps one change from leaking into the next.
    Message m = answer(q, 1);
    c.change(m);
    auto r = validate_response(encode(m), q);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  // Three bytes cannot hold a header, so this fails in decoding, before any comparison with the
  // query.
  auto bad = validate_response(Bytes{1, 2, 3}, q);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "dns decode: message shorter than its 12-byte header");
}

TEST(DnsClientErrors, TextsAndIoConversion) {
  using common::IoError;
  using common::IoErrorKind;
  EXPECT_EQ(DnsClientError::timeout(std::chrono::seconds(5)).display(), "query timed out after 5s");
  EXPECT_EQ(DnsClientError::rcode(Rcode::NXDomain).display(), "upstream returned rcode NXDomain");
  EXPECT_EQ(DnsClientError::proto("x").display(), "dns proto: x");

  // Conversion keeps what an I/O error can express: a time-out gets its own kind, a wrapped
  // IoError keeps its kind, code and message, and an invalid response becomes Other with its
  // display text as the message.
  const IoError timeout = into_io_error(DnsClientError::timeout(std::chrono::seconds(5)));
  EXPECT_EQ(timeout.kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(timeout.message(), "query timed out after 5s");
  const IoError invalid = into_io_error(DnsClientError::invalid_response("response ID mismatch"));
  EXPECT_EQ(invalid.kind(), IoErrorKind::Other);
  EXPECT_EQ(invalid.message(), "invalid response: response ID mismatch");
  const IoError os = into_io_error(DnsClientError::io(IoError::from_errno(ECONNREFUSED)));
  EXPECT_EQ(os.os_code(), ECONNREFUSED);
  EXPECT_EQ(os.kind(), IoErrorKind::ConnectionRefused);
  const IoError eof = into_io_error(DnsClientError::io(IoError(IoErrorKind::UnexpectedEof, "cut")));
  EXPECT_EQ(eof.kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(eof.message(), "cut");

  struct D {
    std::chrono::nanoseconds d;
    const char* text;
  };
  const D durations[] = {{std::chrono::seconds(3), "3s"},
                         {std::chrono::milliseconds(1500), "1.5s"},
                         {std::chrono::milliseconds(250), "250ms"},
                         {std::chrono::microseconds(1250), "1.25ms"},
                         {std::chrono::microseconds(20), "20µs"},
                         {std::chrono::nanoseconds(7), "7ns"}};
  // The unit is the largest one that gives at least 1, with the rest as a decimal fraction: 1250
  // µs is written 1.25ms, and 250 ms stays in milliseconds.
  for (const auto& d : durations) EXPECT_EQ(format_duration(d.d), d.text);

  const Bytes b{0x00, 0x0a, 0xff};
  // The limit counts input bytes, not characters of output, and may exceed the input's length.
  EXPECT_EQ(hex_preview(b, 64), "00 0a ff");
  EXPECT_EQ(hex_preview(b, 2), "00 0a");
  EXPECT_EQ(hex_preview({}, 2), "");
}

}  // namespace
}  // namespace vesk::dns
