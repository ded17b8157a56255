// shadow_tls_handshake against a test-only shadow-tls server on 127.0.0.1
// that relays the cover handshake to nginx: TLS 1.3 for versions 2 and 3,
// TLS 1.2 for version 1 and for the strict-mode refusal. The server checks
// the version-3 ClientHello tag, tags and masks nginx's records as the
// client expects, and once the client's first tagged data record arrives it
// stops relaying and echoes the data back in the version's framing. The
// cover handshake is genuine TLS against nginx through BoringSSL; the
// shadow-tls framing itself proves only that client and this server agree.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/async/mutex.hpp"
#include "common/bytes/hex.hpp"
#include "common/crypto/digest.hpp"
#include "common/io_error.hpp"
#include "common/stream/record_io.hpp"
#include "common/stream/tcp_stream.hpp"
#include "support/async_test.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/stream_pipe.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_fixtures.hpp"
#include "transport/shadow_tls.hpp"
#include "transport/shadow_tls_wire.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// Checks the client half of shadow-tls by running it and a small server as two coroutines side by
// side. The server takes one connection, dials nginx and relays in both directions. For version 3,
// the side reading nginx derives the keys from the ServerHello, and the side reading the client
// uses them to spot the first authenticated data. From then on a shared flag stops the flow from
// nginx, and the client gets its own bytes back. One test compares that echo with what was sent,
// the other compares the error texts of refused handshakes.
constexpr std::uint16_t kShadowTlsInteropTls13Port = 8461;  // nginx, TLS 1.3 only
constexpr std::uint16_t kShadowTlsInteropTls12Port = 8462;  // nginx, TLS 1.2 only
constexpr std::uint16_t kShadowTlsInteropServerPort = 8463;  // the shadow-tls test server
constexpr auto kShadowTlsInteropPeerGuard = std::chrono::seconds(30);
const std::string kShadowTlsInteropPassword = "interop password";

Bytes pw_bytes() { return {kShadowTlsInteropPassword.begin(), kShadowTlsInteropPassword.end()}; }

// Returns a running HMAC that has already absorbed the server random and a direction letter, "C"
// for client records and "S" for server ones. Later updates continue from that state, so the two
// directions never share a tag sequence.
ShadowTlsHmac keyed(std::span<const std::uint8_t> server_random, std::string_view direction) {
  ShadowTlsHmac h(pw_bytes());
  h.update(server_random);
  h.update({reinterpret_cast<const std::uint8_t*>(direction.data()), direction.size()});
  return h;
}

// How the test server treats the connection.
enum class Serve {
  Authentic,   // the shadow-tls server of the connection's version
  PlainRelay,  // relays both ways untouched (a server that does not know the password)
};

// ShadowTlsTestServer: one connection, relayed to nginx at `cover_port`.
class ShadowTlsTestServer {
 public:
  ShadowTlsTestServer(int version, Serve serve, std::uint16_t cover_port)
      : version_(version), serve_(serve), cover_port_(cover_port) {}

  // Serves exactly one connection; `acceptor` must already be listening. Both streams are stored
  // in members because the relay coroutines below keep using them across suspensions.
  asio::awaitable<void> run(tcp::acceptor& acceptor) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket client_sock = co_await acceptor.async_accept(asio::use_awaitable);
    tcp::socket cover_sock(executor);
    co_await cover_sock.async_connect({asio::ip::make_address("127.0.0.1"), cover_port_}, asio::use_awaitable);
    client_ = std::make_unique<common::TcpStream>(std::move(client_sock));
    cover_ = std::make_unique<common::TcpStream>(std::move(cover_sock));
    using namespace asio::experimental::awaitable_operators;
    if (serve_ == Serve::PlainRelay) {
      // `||` finishes as soon as one direction ends and cancels the other, so a hang-up on either
      // side ends the relay.
      co_await (pipe_bytes(*client_, *cover_) || pipe_bytes(*cover_, *client_));
    } else if (version_ == 1) {
      // `&&` waits until both Finished records have passed. Only then is the cover dropped and the
      // raw echo started, so no handshake bytes are echoed by mistake.
      co_await (relay_until_finished(*client_, *cover_) && relay_until_finished(*cover_, *client_));
      cover_->socket().close();
      co_await echo_raw();
    } else {
      // Both loops must end for this to return. from_client closes the cover socket on its way
      // out, which releases from_cover from a read that nginx would otherwise leave pending.
      co_await (from_client() && from_cover());
    }
  }

  bool client_hello_verified() const { return client_hello_verified_; }
  bool switched() const { return switched_; }

 private:
  // A read of 0 bytes is the end of the stream. An IoError is swallowed, so that a dropped
  // connection counts as a normal end and not as a failure of the test.
  static asio::awaitable<void> pipe_bytes(common::ProxyStream& from, common::ProxyStream& to) {
    std::vector<std::uint8_t> buf(16384);
    try {
      while (const std::size_t n = co_await from.read(asio::buffer(buf)))
        co_await test::write_all(to, std::span(buf).first(n));
    } catch (const common::IoError&) {
    }
  }

  // Yields one whole TLS record, its 5-byte header included, or nothing once the stream has ended
  // or failed. `state` belongs to one direction and must be passed to each call for it.
  static asio::awaitable<std::optional<Bytes>> next_record(common::ProxyStream& from, common::RecordReadState& state) {
    try {
      if (co_await common::read_tls_record(from, state, "test-server", nullptr, nullptr, true) ==
          common::RecordRead::CleanEof)
        co_return std::nullopt;
    } catch (const common::IoError&) {
      co_return std::nullopt;
    } catch (const boost::system::system_error&) {
      co_return std::nullopt;  // the cover connection closed under the read
    }
    // Copied out, so the caller may change the record and keep it past the next read into the same
    // state.
    co_return Bytes(state.buf.begin(), state.buf.end());
  }

  // from_cover and from_client both write to the client. The lock is held for the whole write,
  // because records whose bytes interleave could not be parsed.
  asio::awaitable<void> send_to_client(std::span<const std::uint8_t> bytes) {
    auto guard = co_await client_write_.lock();
    co_await test::write_all(*client_, bytes);
  }

  // Version 1: records until the one after ChangeCipherSpec (Finished).
  static asio::awaitable<void> relay_until_finished(common::ProxyStream& from, common::ProxyStream& to) {
    common::RecordReadState state;
    bool after_ccs = false;
    while (auto record = co_await next_record(from, state)) {
      co_await test::write_all(to, *record);
      // The flag is tested before it is updated, so the ChangeCipherSpec record (type 20) does not
      // end the loop itself. With record types 22, 22, 20, 22 the function returns after
      // forwarding the fourth.
      if (after_ccs) co_return;
      after_ccs = (*record)[0] == 20;
    }
  }

  // Version 1 has no framing after the handshake, so bytes go back as they came. A read of 0 means
  // the client has finished sending; the shutdown then lets its read to the end complete.
  asio::awaitable<void> echo_raw() {
    std::vector<std::uint8_t> buf(16384);
    while (const std::size_t n = co_await client_->read(asio::buffer(buf))) {
      co_await test::write_all(*client_, std::span(buf).first(n));
    }
    co_await client_->shutdown();
  }

  // Versions 2 and 3: client records go to the cover until the first data
  // record that proves the client; then every record is echoed.
  asio::awaitable<void> from_client() {
    common::RecordReadState state;
    bool first = true;
    while (auto record = co_await next_record(*client_, state)) {
      // Only the very first record is the ClientHello, and it is checked before it is relayed. The
      // result is just recorded: a wrong tag does not stop the relay.
      if (first && version_ == 3) client_hello_verified_ = verify_client_hello(*record);
      first = false;
      // first_data sets switched_ when it accepts a record, so the next round takes data_of.
      // data_of always returns data, hence nothing more goes to the cover after the switch.
      std::optional<Bytes> data = switched_ ? data_of(*record) : first_data(*record);
      if (!data) {
        // The cover may already be gone while the client still sends; a failed write is ignored
        // and the client is read on to its end.
        try {
          co_await test::write_all(*cover_, *record);
        } catch (const common::IoError&) {
        }
        continue;
      }
      common::ByteQueue out;
      // hmac_s_ is set here: version 3 gets this far only after hmac_c_ was found, and
      // note_server_hello fills both together.
      if (version_ == 3)
        shadow_tls_v3_frame(out, *hmac_s_, *data);
      else
        shadow_tls_v2_frame(out, *data);
      co_await send_to_client(out.front());
    }
    // Without a switch there was no echo to finish, so only an authenticated client gets the
    // orderly end.
    if (switched_) co_await client_->shutdown();
    // Ends the read that from_cover may still be waiting in.
    cover_->socket().close();
  }

  // first_data: the data of the client's first authenticated record, or
  // nothing for a record of the handshake.
  std::optional<Bytes> first_data(const Bytes& record) {
    // Under TLS 1.3 the client's encrypted handshake records also carry the application data type.
    // The type alone therefore proves nothing, and a tag that does not match means "still
    // handshake", not an error.
    if (record[0] != kShadowTlsApplicationData) return std::nullopt;
    if (version_ == 2) {
      const auto tag = v2_hmac_.tag<kShadowTlsV2TagLen>();
      // After the 5-byte header come 8 tag bytes, so data starts at 13. The tag covers every cover
      // record sent to the client so far, which is why from_cover must hash a record before
      // sending it.
      if (record.size() < 13 || !std::equal(tag.begin(), tag.end(), record.begin() + 5)) return std::nullopt;
      switched_ = true;
      return Bytes(record.begin() + 13, record.end());
    }
    // No keys exist until a ServerHello has gone by, so nothing can be authenticated before that.
    if (!hmac_c_) return std::nullopt;
    // Verification runs on a copy, because a record that fails belongs to the handshake and must
    // leave the running state as it was. The copy replaces the original only on success.
    ShadowTlsHmac probe = *hmac_c_;
    if (!shadow_tls_v3_verify(probe, record)) return std::nullopt;
    hmac_c_ = probe;
    switched_ = true;
    // The 4 tag bytes at offsets 5 to 8 are absorbed too, so each tag depends on the ones before
    // it. Data starts at 9.
    hmac_c_->update(std::span(record).subspan(5, 4));
    return Bytes(record.begin() + 9, record.end());
  }

  // Only the first version 2 record carries a tag, so here its data starts right after the header,
  // at 5. Version 3 tags each record and keeps advancing hmac_c_. A mismatch is reported, but the
  // data is still echoed.
  std::optional<Bytes> data_of(const Bytes& record) {
    EXPECT_EQ(record[0], kShadowTlsApplicationData);
    if (version_ == 2) return Bytes(record.begin() + 5, record.end());
    EXPECT_TRUE(shadow_tls_v3_verify(*hmac_c_, record)) << "a data record of the client failed its tag";
    hmac_c_->update(std::span(record).subspan(5, 4));
    return Bytes(record.begin() + 9, record.end());
  }

  // The tag is the last 4 bytes of the session id. Its length byte sits at 43 (5 header, 4 message
  // header, 2 version, 32 random) and must be 32, so the id fills 44 to 75 and the tag 72 to 75.
  // Anything shorter or of another type fails.
  bool verify_client_hello(const Bytes& record) {
    if (record.size() < 76 || record[0] != 22 || record[5] != 1 || record[43] != 32) return false;
    Bytes zeroed(record.begin() + 5, record.end());
    // The tag is computed over the message with its own place zeroed. The record header is gone
    // from this copy, so 72 becomes 67.
    std::fill(zeroed.begin() + 67, zeroed.begin() + 71, 0);
    const auto want = common::crypto::hmac(common::crypto::HashKind::Sha1, pw_bytes(), zeroed);
    return std::equal(record.begin() + 72, record.begin() + 76, want.bytes().begin());
  }

  // The cover's records go to the client until the client has proved
  // itself; version 3 tags and masks its application data records.
  asio::awaitable<void> from_cover() {
    common::RecordReadState state;
    while (auto record = co_await next_record(*cover_, state)) {
      // A record that was read while the client switched is dropped; sent on, it would land in the
      // middle of the client's data.
      if (switched_) co_return;
      if (version_ == 2) {
        // Hashed before it is sent, as the send suspends and the client's first tagged record may
        // be checked before it resumes.
        v2_hmac_.update(*record);
      } else {
        // Runs before the test below so that the keys exist from the ServerHello on. The
        // ServerHello is a handshake record itself and passes unchanged.
        note_server_hello(*record);
        if ((*record)[0] == kShadowTlsApplicationData && hmac_sr_) *record = tag_and_mask(*record);
      }
      co_await send_to_client(*record);
    }
  }

  // Keys version 3 from the first genuine ServerHello; later records return at once because
  // hmac_sr_ is set. The random begins at 11 (5 header, 4 message header, 2 version). A
  // HelloRetryRequest leaves everything empty, so the real ServerHello that follows is still
  // picked up.
  void note_server_hello(const Bytes& record) {
    if (hmac_sr_ || record[0] != 22 || record.size() < 44 || record[5] != 2) return;
    const auto random = std::span(record).subspan(11, 32);
    // A HelloRetryRequest's random (RFC 8446 4.1.3) keys nothing.
    if (common::hex_lower(random).starts_with("cf21ad74e59a6111")) return;
    hmac_sr_.emplace(pw_bytes());
    hmac_sr_->update(random);
    // The mask is SHA-256 over the password followed by the server random, so it is fixed for the
    // connection.
    Bytes key = pw_bytes();
    key.insert(key.end(), random.begin(), random.end());
    mask_ = common::crypto::sha256(key);
    hmac_c_ = keyed(random, "C");
    hmac_s_ = keyed(random, "S");
  }

  // Masks first, then tags the masked bytes; the tag itself stays unmasked. The mask restarts at
  // its first byte for each record, while the HMAC runs on over all of them. The new length counts
  // the tag: 300 payload bytes give 304, written as 1 and 48.
  Bytes tag_and_mask(const Bytes& record) {
    Bytes masked(record.begin() + 5, record.end());
    for (std::size_t i = 0; i < masked.size(); ++i) masked[i] ^= mask_[i % 32];
    hmac_sr_->update(masked);
    const auto tag = hmac_sr_->tag<4>();
    const std::size_t len = masked.size() + 4;
    Bytes out = {23, 3, 3, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    out.insert(out.end(), tag.begin(), tag.end());
    out.insert(out.end(), masked.begin(), masked.end());
    return out;
  }

  int version_;
  Serve serve_;
  std::uint16_t cover_port_;
  std::unique_ptr<common::TcpStream> client_;
  std::unique_ptr<common::TcpStream> cover_;
  common::AsyncMutex client_write_;
  bool switched_ = false;
  bool client_hello_verified_ = false;
  ShadowTlsHmac v2_hmac_ = shadow_tls_new_hmac(pw_bytes());
  // These three are empty until the ServerHello and are then filled together; version 2 leaves
  // them empty.
  std::optional<ShadowTlsHmac> hmac_sr_;
  std::optional<ShadowTlsHmac> hmac_c_;
  std::optional<ShadowTlsHmac> hmac_s_;
  std::array<std::uint8_t, 32> mask_{};
};

// Members are destroyed in reverse order: nginx is gone before its directory is removed, and both
// before the namespace is dropped.
class ShadowTlsInterop : public test::AsyncTest {
 protected:
  test::ThreadNetns netns;
  test::TempDir dir{"vesk-shadow-tls-interop"};
  std::unique_ptr<test::ChildProcess> nginx;

  void SetUp() override {
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    const auto& fx = test::TlsFixtures::get();
    auto server = [&](std::uint16_t port, const char* protocols) {
      // No session tickets: a ticket sent after the handshake would reach
      // the client as data.
      return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n    ssl_certificate " +
             fx.path("leaf_chain.pem").string() + ";\n    ssl_certificate_key " + fx.path("leaf.key").string() +
             ";\n    ssl_protocols " + protocols +
             ";\n    ssl_session_tickets off;\n    ssl_conf_command NumTickets 0;\n"
             "    location / { return 200 \"cover\"; }\n  }\n";
    };
    test::write_nginx_conf(dir.path(), server(kShadowTlsInteropTls13Port, "TLSv1.3") + server(kShadowTlsInteropTls12Port, "TLSv1.2"));
    nginx = std::make_unique<test::ChildProcess>(test::nginx_argv(dir.path()));
    for (std::uint16_t port : {kShadowTlsInteropTls13Port, kShadowTlsInteropTls12Port})
      ASSERT_TRUE(test::wait_for_tcp_port(port, kShadowTlsInteropPeerGuard)) << "nginx did not start: " << nginx->output();
  }

  static TlsLayerPtr cover_layer() {
    TlsConfig config(test::kFixtureHost);
    config.additional_roots = {test::TlsFixtures::get().read("ca.der")};
    auto layer = build_tls_layer(config);
    // Throws because the gtest ASSERT macros work only in functions returning void.
    if (!layer) throw std::runtime_error(layer.error().display());
    return *layer;
  }

  struct Outcome {
    std::expected<common::BoxedStream, common::TransportError> stream;
    Bytes echoed;
  };

  // session runs the server and a client dial; with a stream, the client
  // sends `payload` and reads the echo.
  Outcome session(ShadowTlsTestServer& server, int version, bool strict, const Bytes& payload) {
    // Listening before either coroutine runs, so the client can connect whichever starts first.
    // The acceptor closes when session returns, which frees the fixed port for the next case.
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), kShadowTlsInteropServerPort});
    auto client = [&]() -> asio::awaitable<Outcome> {
      tcp::socket sock(co_await asio::this_coro::executor);
      co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), kShadowTlsInteropServerPort}, asio::use_awaitable);
      auto op = shadow_tls_handshake(std::make_unique<common::TcpStream>(std::move(sock)), cover_layer(),
                                     static_cast<std::uint8_t>(version), kShadowTlsInteropPassword, strict);
      auto got = co_await std::move(op);
      Outcome out;
      out.stream = std::move(got);
      // On a refusal the error is the result and `echoed` stays empty.
      if (!out.stream) co_return out;
      using namespace asio::experimental::awaitable_operators;
      common::ProxyStream& s = **out.stream;
      auto send = [&]() -> asio::awaitable<void> {
        // The first write small (version 2 puts all of it in one record).
        co_await test::write_all(s, std::span(payload).first(std::min<std::size_t>(payload.size(), 100)));
        if (payload.size() > 100) co_await test::write_all(s, std::span(payload).subspan(100));
        // Tells the server that the data is complete; it answers with its own shutdown, and that
        // ends read_to_end.
        co_await s.shutdown();
      };
      // Sending and reading must overlap. The server writes each echo before reading on, so with
      // 100000 bytes unread echoes could fill the socket buffers and block both sides.
      out.echoed = co_await (send() && test::read_to_end(s));
      co_return out;
    };
    using namespace asio::experimental::awaitable_operators;
    return run([&]() -> asio::awaitable<Outcome> {
      co_return co_await (server.run(acceptor) && client());
    }());
  }
};

TEST_F(ShadowTlsInterop, EachVersionCarriesDataAfterTheCoverHandshake) {
  struct Case {
    const char* name;
    int version;
    std::uint16_t cover;
    bool strict;
  };
  const Case cases[] = {
      {"version 1 over TLS 1.2", 1, kShadowTlsInteropTls12Port, false},
      {"version 2 over TLS 1.3", 2, kShadowTlsInteropTls13Port, false},
      {"version 3 over TLS 1.3", 3, kShadowTlsInteropTls13Port, false},
      {"version 3 over TLS 1.3, strict", 3, kShadowTlsInteropTls13Port, true},
  };
  // Larger than one TLS record can hold (16384 bytes of data), so the payload has to cross several
  // records and the chained tags of version 3 are exercised.
  const Bytes payload = test::pattern_bytes(100000, 21);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since its HMAC states and switched_ belong to a single
    // connection.
    ShadowTlsTestServer server(c.version, Serve::Authentic, c.cover);
    Outcome out = session(server, c.version, c.strict, payload);
    ASSERT_TRUE(out.stream) << out.stream.error().display();
    EXPECT_EQ(out.echoed, payload);
    // The ClientHello is checked only for version 3, so the flag stays false for the others.
    if (c.version == 3) {
      EXPECT_TRUE(server.client_hello_verified());
    }
  }
}

TEST_F(ShadowTlsInterop, Refusals) {
  struct Case {
    const char* name;
    int version;
    Serve serve;
    std::uint16_t cover;
    bool strict;
    std::string error;  // the start of the display text
  };
  const Case cases[] = {
      {"version 3, strict, TLS 1.2 cover", 3, Serve::Authentic, kShadowTlsInteropTls12Port, true,
       "tls handshake: shadow-tls: strict-mode requires a TLS 1.3 cover"},
      {"version 3, a server without the password", 3, Serve::PlainRelay, kShadowTlsInteropTls13Port, false,
       "tls handshake: shadow-tls: cover handshake failed before authorization: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShadowTlsTestServer server(c.version, c.serve, c.cover);
    // The payload is empty because these handshakes must fail before any data is sent.
    Outcome out = session(server, c.version, c.strict, {});
    ASSERT_FALSE(out.stream);
    // Only the start is compared, as the second message goes on with the underlying cause.
    EXPECT_TRUE(out.stream.error().display().starts_with(c.error)) << out.stream.error().display();
  }
}

}  // namespace
}  // namespace vesk::transport
