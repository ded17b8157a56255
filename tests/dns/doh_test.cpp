/*
 * Tests DNS over HTTPS at two levels: the request head and reply checks as plain byte work, and
 * whole exchanges against a TLS server on loopback. The byte tests feed DohReply piece by piece
 * and hand what it collected to check_doh_reply. In the exchange tests the server coroutine and
 * the client share the fixture's io_, so one run drives both sides. Test roots must be installed
 * before the exchange for the server's certificate to be accepted, and the fixture clears them
 * after each test.
 */
#include "dns/doh.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "common/stream/stream_io.hpp"
#include "common/stream/tcp_stream.hpp"
#include "dns/exchange.hpp"
#include "support/async_test.hpp"
#include "support/dot_test_roots.hpp"
#include "support/tls_peer.hpp"

namespace vesk::dns {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Message answer_to(const Message& q) {
  Message m;
  m.header = q.header;
  m.header.qr = true;
  m.header.ra = true;
  m.questions = q.questions;
  m.answers.push_back(address_record(q.questions.at(0).name, 60, common::IpAddr::v4(0x0a000001)));
  return m;
}

TEST(DohRequest, HeadIsByteExact) {
  EXPECT_EQ(doh_request_head("/dns-query", "dns.vesk.test", 33),
            "POST /dns-query HTTP/1.1\r\nHost: dns.vesk.test\r\nUser-Agent: vesk\r\n"
            "Accept: application/dns-message\r\nContent-Type: application/dns-message\r\n"
            "Content-Length: 33\r\nConnection: close\r\n\r\n");
}

// The reply checks over bytes, fed in reads of several sizes.
TEST(DohReplyCheck, Table) {
  const Message query = query_message({*Name::parse("a.vesk.test"), RecordType::A});
  const Bytes body = *encode_message(answer_to(query));
  const std::string dns(body.begin(), body.end());
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // One chunk holds the whole body: its size in hex, the data, then the zero-size chunk that ends
  // the list.
  chunked += fmt::format("{:x}\r\n", body.size()) + dns + "\r\n0\r\n\r\n";
  // pad_to: a 200 reply of exactly `total` bytes (a padding header fills it).
  auto pad_to = [&](std::size_t total) {
    const std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
    const std::string end = "\r\n\r\n" + dns;
    // The total must be at least the length of start and end together, or the unsigned subtraction
    // wraps. Start is 24 bytes, so the padding is total - 24 - 4 - dns.size().
    return start + std::string(total - start.size() - end.size(), 'p') + end;
  };
  const struct Case {
    const char* name;
    std::string reply;
    const char* want;  // "" = the answer comes back
  } cases[] = {
      {"plain 200 without content type", "HTTP/1.1 200 OK\r\n\r\n" + dns, ""},
      {"headers not looked at", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 3\r\n\r\n" + dns, ""},
      {"two spaces before 200", "HTTP/1.1  200 OK\r\n\r\n" + dns, ""},
      {"status line ended by a bare line feed", "HTTP/1.1 200\nServer: x\r\n\r\n" + dns, ""},
      {"404", "HTTP/1.1 404 Not Found\r\n\r\n" + dns, "invalid response: doh: non-200 status"},
      {"one-field status line", "HTTP/1.1\r\n\r\n" + dns, "invalid response: doh: non-200 status"},
      {"200 in the third field", "HTTP/1.1 404 200\r\n\r\n" + dns, "invalid response: doh: non-200 status"},
      {"2000", "HTTP/1.1 2000 OK\r\n\r\n" + dns, "invalid response: doh: non-200 status"},
      {"no blank line", "HTTP/1.1 200 OK\r\n" + dns, "invalid response: doh: missing header terminator"},
      {"three bytes", "\r\n\r", "invalid response: doh: missing header terminator"},
      {"nothing", "", "invalid response: doh: missing header terminator"},
      {"empty head", "\r\n\r\n" + dns, "invalid response: doh: empty response"},
      {"head not UTF-8", "HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n" + dns, "invalid response: doh: bad headers"},
      {"empty body", "HTTP/1.1 200 OK\r\n\r\n", "dns decode: message shorter than its 12-byte header"},
      {"81919 bytes", pad_to(kDohMaxReply - 1), ""},
      {"81920 bytes", pad_to(kDohMaxReply), "invalid response: doh: response exceeds maximum size"},
  };
  for (const Case& c : cases) {
    // Reads of 1 and 7 bytes split the status line and the blank line across appends, so the
    // outcome must not depend on where a read ends.
    for (std::size_t read : {std::size_t{1}, std::size_t{7}, kDohReadChunk}) {
      SCOPED_TRACE(fmt::format("{}, reads of {}", c.name, read));
      DohReply reply;
      std::string got;
      const Bytes all = bytes_of(c.reply);
      // The loop stops at the first refused append, and that error becomes the result. The min
      // shortens the last piece: 10 bytes in reads of 7 arrive as 7 and 3.
      for (std::size_t at = 0; at < all.size() && got.empty(); at += read) {
        auto added = reply.append(std::span(all).subspan(at, std::min(read, all.size() - at)));
        if (!added) got = added.error().display();
      }
      // The limit is exclusive and holds after a refused append too: a reply of kDohMaxReply - 1
      // bytes fits, while one more byte is refused and not kept.
      EXPECT_LT(reply.bytes().size(), kDohMaxReply);
      // Only a reply that was taken in full is checked; otherwise the size error from append would
      // be overwritten.
      if (got.empty()) {
        auto r = check_doh_reply(reply.bytes(), query);
        if (r) {
          EXPECT_EQ(*r, answer_to(query));
        }
        got = r ? "" : r.error().display();
      }
      EXPECT_EQ(got, c.want);
    }
  }
  // A chunked body reaches the DNS decoder as it is, and fails there.
  auto r = check_doh_reply(bytes_of(chunked), query);
  ASSERT_FALSE(r.has_value());
  // The chunk-size line stands where the DNS header should begin, so the fields are read from
  // shifted bytes. Which check refuses them first is left open, hence the two kinds.
  EXPECT_TRUE(r.error().kind() == DnsClientErrorKind::Decode ||
              r.error().kind() == DnsClientErrorKind::InvalidResponse)
      << r.error().display();
}

// A TLS server on 127.0.0.1 with the fixture chain for "vesk.test": it takes
// one request, keeps its exact bytes, the SNI and the offered ALPN list,
// answers with `reply(query)` and closes, with close_notify or (`Close::Tcp`)
// by ending the TCP connection alone.
class TlsResponder {
 public:
  using Reply = std::function<std::string(const Message&)>;
  enum class Close { Tls, Tcp };
  // Port 0 lets the system pick a free port, and the acceptor listens from here on, so port() is
  // valid and a client may connect before serve() first runs. The ALPN callback and the coroutine
  // both hold this, so the object must stay in place while they can run.
  TlsResponder(asio::io_context& io, Reply reply, Close close = Close::Tls)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        ctx_(transport::test_peer::server_ctx()),
        reply_(std::move(reply)),
        close_(close) {
    SSL_CTX_set_alpn_select_cb(ctx_.get(), &TlsResponder::on_alpn, this);
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::string request;
  std::string sni;
  std::string offered_alpn;

 private:
  // The offered list is a run of names, each preceded by its length byte. For 08 "http/1.1", out
  // points at the 'h' and out_len is 8. The copy in offered_alpn keeps the length bytes.
  static int on_alpn(SSL*, const std::uint8_t** out, std::uint8_t* out_len, const std::uint8_t* in,
                     unsigned in_len, void* arg) {
    auto* self = static_cast<TlsResponder*>(arg);
    self->offered_alpn.assign(reinterpret_cast<const char*>(in), in_len);
    // Select the first protocol offered.
    *out = in + 1;
    *out_len = in[0];
    return SSL_TLSEXT_ERR_OK;
  }

  asio::awaitable<void> serve() {
    auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
    auto accepted = co_await transport::test_peer::accept(ctx_.get(),
                                                          std::make_unique<common::TcpStream>(std::move(sock)));
    // A client that rejects the certificate ends the handshake here, leaving request empty and the
    // reply function uncalled.
    if (accepted.failure) co_return;
    auto& tls = *accepted.stream;
    if (const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name)) sni = name;
    // The head, then as many body bytes as Content-Length says.
    std::size_t want = std::string::npos;
    char buf[512];
    // While want is npos the head is still incomplete and reading goes on; after that the loop
    // ends once the body is complete. Waiting for the client to close instead would hang, since it
    // is waiting for the reply.
    while (want == std::string::npos || request.size() < want) {
      const std::size_t n = co_await tls.read(asio::buffer(buf));
      if (n == 0) co_return;
      request.append(buf, n);
      const auto end = request.find("\r\n\r\n");
      const auto len_at = request.find("Content-Length: ");
      // The 16 skips "Content-Length: ", and stoul stops at the carriage return. With the blank
      // line found at 180 and a length of 29, want is 180 + 4 + 29 = 213.
      if (want == std::string::npos && end != std::string::npos && len_at != std::string::npos)
        want = end + 4 + std::stoul(request.substr(len_at + 16));
    }
    const Bytes body = bytes_of(std::string_view(request).substr(request.find("\r\n\r\n") + 4));
    const std::string out = reply_(*decode_message(body));
    co_await common::write_all(tls, asio::buffer(out));
    if (close_ == Close::Tls) {
      co_await tls.shutdown();
    } else {
      // The flush pushes out TLS data still buffered before the stream underneath is shut down;
      // going past the TLS layer is what leaves close_notify out.
      co_await tls.flush();
      co_await tls.inner().shutdown();
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  transport::test_peer::ServerCtx ctx_;
  Reply reply_;
  Close close_;
};

class DohExchange : public vesk::test::AsyncTest {
 protected:
  // The roots are set through a free function, not held by the fixture, so they would otherwise
  // carry over into VerifiesTheServer, which needs the test CA to be unknown.
  void TearDown() override { vesk::test::set_dot_test_roots({}); }
  std::expected<Message, DnsClientError> ask(std::uint16_t port, const char* server_name) {
    auto client = doh_nameserver({common::IpAddr::v4(0x7f000001), port}, server_name, "/dns-query");
    common::DialContext ctx;
    return run(exchange(client, {*Name::parse("a.vesk.test"), RecordType::A}, ctx));
  }
};

TEST_F(DohExchange, SendsTheExactRequestAndReadsTheAnswer) {
  vesk::test::set_dot_test_roots({vesk::test::TlsFixtures::get().read("ca.der")});
  TlsResponder server(io_, [](const Message& q) {
    const Bytes body = *encode_message(answer_to(q));
    return "HTTP/1.1 200 OK\r\n\r\n" + std::string(body.begin(), body.end());
  });
  auto r = ask(server.port(), vesk::test::kFixtureHost);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(record_ip(r->answers.at(0))->to_string(), "10.0.0.1");

  // The body is the encoded query; the head names the server without its port.
  const auto end = server.request.find("\r\n\r\n") + 4;
  const Message sent = *decode_message(bytes_of(std::string_view(server.request).substr(end)));
  EXPECT_EQ(server.request.substr(0, end), doh_request_head("/dns-query", "vesk.test", server.request.size() - end));
  EXPECT_EQ(sent.questions.at(0).name.to_string(), "a.vesk.test");
  EXPECT_TRUE(sent.header.rd);
  EXPECT_EQ(server.sni, "vesk.test");
  // The leading byte 8 is the length of "http/1.1", and nothing follows it: this is the one
  // protocol offered.
  EXPECT_EQ(server.offered_alpn, std::string("\x08http/1.1"));
}

// Many servers end the connection without close_notify: the reply ends
// there, and what it holds is judged as for any other end.
TEST_F(DohExchange, AnEndWithoutCloseNotifyEndsTheReply) {
  vesk::test::set_dot_test_roots({vesk::test::TlsFixtures::get().read("ca.der")});
  // The address is the last field of the answer, so a cut of 3 leaves one of its four bytes while
  // the record still announces four.
  const struct Case {
    const char* name;
    std::size_t cut;   // body bytes left off the end
    const char* want;  // "" = the answer comes back
  } cases[] = {
      {"whole reply", 0, ""},
      {"reply cut in its body", 3, "dns decode: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A responder serves a single connection, so each case starts its own.
    TlsResponder server(
        io_,
        [&](const Message& q) {
          const Bytes body = *encode_message(answer_to(q));
          return "HTTP/1.1 200 OK\r\n\r\n" + std::string(body.begin(), body.end() - static_cast<std::ptrdiff_t>(c.cut));
        },
        TlsResponder::Close::Tcp);
    auto r = ask(server.port(), vesk::test::kFixtureHost);
    if (*c.want == '\0') {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(record_ip(r->answers.at(0))->to_string(), "10.0.0.1");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().display().starts_with(c.want)) << r.error().display();
    }
  }
}

TEST_F(DohExchange, VerifiesTheServer) {
  TlsResponder server(io_, [](const Message&) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); });
  // The test CA is not trusted by default.
  auto r = ask(server.port(), vesk::test::kFixtureHost);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DnsClientErrorKind::Tls);
  EXPECT_TRUE(r.error().display().starts_with("tls: ")) << r.error().display();
}

TEST_F(DohExchange, ANon200ReplyFails) {
  vesk::test::set_dot_test_roots({vesk::test::TlsFixtures::get().read("ca.der")});
  // The body is empty as well, which alone would give a decode error; the expected text shows that
  // the status is judged first.
  TlsResponder server(io_, [](const Message&) { return std::string("HTTP/1.1 503 Busy\r\n\r\n"); });
  auto r = ask(server.port(), vesk::test::kFixtureHost);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid response: doh: non-200 status");
}

}  // namespace
}  // namespace vesk::dns
