// The REALITY handshake: the ServerHello checks, the flight guard and
// handler, the DER walk to the Ed25519 key and the HMAC check as tables;
// then whole handshakes over the in-memory pipe against the test server of
// tests/support/reality_server.hpp, with every profile and suite, and the
// refusals a server can provoke, the deadline included.
#include "transport/reality_handshake.hpp"

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <openssl/digest.h>
#include <openssl/hmac.h>

#include "common/asio_frame_warning.hpp"
#include "support/async_test.hpp"
#include "support/hex_bytes.hpp"
#include "support/reality_server.hpp"
#include "support/stream_pipe.hpp"
#include "support/tls_fixtures.hpp"
#include "transport/reality_connect.hpp"
#include "transport/reality_stream.hpp"
#include "transport/tls13_key_schedule.hpp"
#include "transport/tls_layer.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using test::RealityServerPlan;

Bytes concat(std::initializer_list<Bytes> parts) { return test::der_cat(parts); }

// Network byte order: 0x1301 becomes 0x13, 0x01.
Bytes u16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

// A ServerHello message with `extensions` (already encoded) and the given
// fields.
Bytes server_hello(const Bytes& extensions, std::uint16_t suite = 0x1301, std::uint8_t compression = 0,
                   Bytes random = Bytes(32, 0x33), std::uint16_t version = 0x0303) {
  // Offsets in the finished message, which the tests below edit by index: header 0-3, version 4-5,
  // random 6-37, session id length 38, session id 39-70, suite 71-72, compression 73, extensions
  // length 74-75, extensions from 76.
  Bytes body = concat({u16(version), random, {32}, Bytes(32, 0x5a), u16(suite), {compression},
                       u16(static_cast<std::uint16_t>(extensions.size())), extensions});
  return test::handshake_message(2, body);
}

// The length is computed from the data, so a test that wants a wrong one has to write the bytes
// out by hand.
Bytes ext(std::uint16_t type, const Bytes& data) {
  return concat({u16(type), u16(static_cast<std::uint16_t>(data.size())), data});
}

const Bytes kTls13Version = ext(43, {3, 4});
// A ServerHello carries one share without a list length in front, unlike the ClientHello. The key
// bytes are all 9, which the parser test looks for in its result.
Bytes key_share(std::uint16_t group, std::size_t len) {
  return ext(51, concat({u16(group), u16(static_cast<std::uint16_t>(len)), Bytes(len, 9)}));
}
const Bytes kX25519Share = key_share(0x1d, 32);

// TLS 1.3 gives a HelloRetryRequest the same message type as a ServerHello and marks it by this
// fixed random, so a parser has to compare the random to tell them apart.
const Bytes kHelloRetryRandom = test::from_hex(
    "cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c");

// Most rows bend one field of a complete message, so the error text tells which check refused it.
// Moving a check in the parser can change which text a message with two faults gets.
TEST(RealityServerHello, ChecksInOrder) {
  struct Case {
    const char* name;
    Bytes message;
    const char* error;  // nullptr: parses
  };
  Bytes short_sh = server_hello(concat({kTls13Version, kX25519Share}));
  // The length field is now wrong as well, yet the expected text is the one for an invalid
  // message: the minimum size is checked before the length field.
  short_sh.resize(41);
  Bytes wrong_type = server_hello(concat({kTls13Version, kX25519Share}));
  wrong_type[0] = 1;
  Bytes bad_length = server_hello(concat({kTls13Version, kX25519Share}));
  // The body is 118 bytes: 72 fixed ones, 6 of supported_versions and 40 of key share. The low
  // length byte goes to 119 without a carry and claims one byte more than is there.
  bad_length[3] += 1;
  // A share of the wrong length is reported by its group, so the 31-byte row names 0x001d although
  // that group is the right one. Repeated supported_versions are not refused as such; the later
  // value replaces the earlier. The row cut short announces 40 bytes of key share and holds one.
  const Case cases[] = {
      {"complete", server_hello(concat({kTls13Version, kX25519Share})), nullptr},
      {"41 bytes", short_sh, "invalid ServerHello"},
      {"not type 2", wrong_type, "invalid ServerHello"},
      {"length field", bad_length, "truncated ServerHello"},
      {"legacy version", server_hello(concat({kTls13Version, kX25519Share}), 0x1301, 0, Bytes(32, 0x33), 0x0304),
       "Reality TLS: server selected a non-TLS1.3 legacy version"},
      {"HelloRetryRequest", server_hello(concat({kTls13Version, kX25519Share}), 0x1301, 0, kHelloRetryRandom),
       "Reality TLS: HelloRetryRequest is not supported"},
      {"compression", server_hello(concat({kTls13Version, kX25519Share}), 0x1301, 1),
       "Reality TLS: invalid ServerHello compression"},
      {"secp256r1 share", server_hello(concat({kTls13Version, key_share(0x17, 65)})),
       "Reality TLS: server selected key-share group 0x0017"},
      {"X25519 share of 31 bytes", server_hello(concat({kTls13Version, key_share(0x1d, 31)})),
       "Reality TLS: server selected key-share group 0x001d"},
      {"no supported_versions", server_hello(kX25519Share), "Reality TLS: server did not negotiate TLS 1.3"},
      {"TLS 1.2 in supported_versions", server_hello(concat({ext(43, {3, 3}), kX25519Share})),
       "Reality TLS: server did not negotiate TLS 1.3"},
      {"the last supported_versions decides", server_hello(concat({kTls13Version, ext(43, {3, 3}), kX25519Share})),
       "Reality TLS: server did not negotiate TLS 1.3"},
      {"no key share", server_hello(kTls13Version), "Reality TLS: missing X25519 key share"},
      {"other extensions ignored", server_hello(concat({ext(16, {0, 3, 2, 'h', '2'}), kTls13Version, kX25519Share})),
       nullptr},
      {"extension cut short", server_hello(concat({kTls13Version, Bytes{0, 51, 0, 40, 0}})),
       "TLS parser truncated input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = reality_parse_server_hello(c.message);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed) << parsed.error().display();
      // The session id must come out unchanged, because the handshake compares it with the one the
      // client sent.
      EXPECT_EQ(parsed->session_id, Bytes(32, 0x5a));
      EXPECT_EQ(parsed->cipher_suite, 0x1301);
      EXPECT_EQ(Bytes(parsed->key_share.begin(), parsed->key_share.end()), Bytes(32, 9));
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().kind(), common::TransportError::Kind::Tls);
      EXPECT_EQ(parsed.error().text(), c.error);
    }
  }
  // The parser hands on the suite as its wire number. Mapping it to a Tls13Suite is a separate
  // step with its own refusal, which prints the number as four hex digits.
  EXPECT_EQ(reality_cipher_suite(0x1303).value(), Tls13Suite::Chacha20Poly1305Sha256);
  EXPECT_EQ(reality_cipher_suite(0x00ff).error().text(), "Reality TLS: unsupported cipher suite 0x00ff");
}

// There are three outcomes: an error, a success without a message for a record to pass over, and
// the message itself. A ServerHello has to fill its record exactly, since bytes are neither
// carried over to the next record nor left behind in this one.
TEST(RealityServerHello, RecordMustHoldExactlyTheMessage) {
  const Bytes sh = server_hello(concat({kTls13Version, kX25519Share}));
  struct Case {
    const char* name;
    Bytes record;
    const char* error;  // nullptr: the message; "skip": nothing
  };
  // Three bytes can't hold the four-byte handshake header, so that row gets the text for an
  // unexpected message. With the header present, 50 of the 122 bytes and a full message with six
  // more bytes behind it both count as fragmented.
  const Case cases[] = {
      {"one record", test::plain_record(22, sh), nullptr},
      {"ChangeCipherSpec", Bytes{20, 3, 3, 0, 1, 1}, "skip"},
      {"alert record", test::plain_record(21, {2, 40}), "Reality TLS: expected handshake record, got 21"},
      {"three bytes", test::plain_record(22, {2, 0, 0}), "Reality TLS: unexpected plaintext handshake"},
      {"not a ServerHello", test::plain_record(22, test::handshake_message(8, {0, 0})),
       "Reality TLS: unexpected plaintext handshake"},
      {"first half", test::plain_record(22, Bytes(sh.begin(), sh.begin() + 50)),
       "Reality TLS: fragmented plaintext ServerHello is not supported"},
      {"more after it", test::plain_record(22, concat({sh, test::handshake_message(8, {0, 0})})),
       "Reality TLS: fragmented plaintext ServerHello is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = reality_server_hello_message(c.record);
    if (c.error == nullptr) {
      // The outer test is for failure, the inner one for whether the record held a message.
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(Bytes((*got)->begin(), (*got)->end()), sh);
    } else if (std::string(c.error) == "skip") {
      ASSERT_TRUE(got);
      EXPECT_FALSE(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// The guard sees the type and size of a message and the transcript length so far. It wants
// EncryptedExtensions (8), Certificate (11) and CertificateVerify (15) once each and in that
// order, and it bounds what a server can send before it has proved itself.
TEST(RealityFlight, GuardOrderAndBounds) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> types;
    const char* error;  // of the last admit; nullptr: all admitted
  };
  const Case cases[] = {
      {"in order", {8, 11, 15}, nullptr},
      {"Certificate first", {11}, "Reality TLS: unexpected Certificate in server flight"},
      {"EncryptedExtensions twice", {8, 8}, "Reality TLS: unexpected EncryptedExtensions in server flight"},
      {"EncryptedExtensions after Certificate", {8, 11, 8},
       "Reality TLS: unexpected EncryptedExtensions in server flight"},
      {"two Certificates", {8, 11, 11}, "Reality TLS: unexpected Certificate in server flight"},
      {"CertificateVerify without Certificate", {8, 15},
       "Reality TLS: unexpected CertificateVerify in server flight"},
      {"CertificateVerify twice", {8, 11, 15, 15}, "Reality TLS: unexpected CertificateVerify in server flight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFlightGuard guard;
    std::expected<void, common::TransportError> last;
    for (const auto t : c.types) {
      // Ten bytes on an empty transcript stay far below the size bound, so that only the order can
      // refuse.
      last = guard.admit(t, 10, 0);
      // Stopping here keeps the first refusal in last; a later admit would overwrite it.
      if (!last) break;
    }
    if (c.error == nullptr) {
      EXPECT_TRUE(last);
      // Complete means that all three messages have been admitted. The Finished is not among the
      // types passed to the guard here.
      EXPECT_TRUE(guard.complete());
    } else {
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().text(), c.error);
    }
  }
  // The 33rd message is one too many, whatever its type.
  ServerFlightGuard many;
  // Only the first of these is in order; the other 31 are refused as repeats but still count. The
  // next call therefore meets the message limit, which is tested before the order.
  for (int i = 0; i < 32; ++i) (void)many.admit(8, 1, 0);
  EXPECT_EQ(many.admit(8, 1, 0).error().text(),
            "Reality TLS: server flight exceeded 32 pre-authentication handshake messages");
  ServerFlightGuard big;
  // The bound is inclusive: 65436 + 100 is exactly 65536. One byte more, as in the next call, is
  // refused.
  EXPECT_TRUE(big.admit(8, 100, 65436));
  // The transcript length is again 65436 although 100 bytes were admitted before: the guard keeps
  // no sum of its own and relies on the length the caller passes.
  EXPECT_EQ(big.admit(11, 101, 65436).error().text(), "Reality TLS: server flight transcript exceeded 65536 bytes");
}

// The flight handler over plaintexts of records, with a real Finished.
TEST(RealityFlight, HandlerTable) {
  const Tls13Suite suite = Tls13Suite::Aes128GcmSha256;
  // The secret has 32 bytes because the suite's hash is SHA-256, and the Finished is an HMAC of
  // that length too.
  const Tls13Secret secret(Bytes(32, 0x44));
  const Bytes start = {1, 0, 0, 0};  // stands for ClientHello and ServerHello
  const Bytes leaf = {0x30, 0x00};
  const Bytes ee = test::handshake_message(8, {0, 0});
  // The body is an empty request context (0), a list length of 7, a certificate length of 2, the
  // two leaf bytes and two bytes of empty extensions: 3 + 2 + 2 = 7.
  const Bytes cert = test::handshake_message(11, concat({{0, 0, 0, 7, 0, 0, 2}, leaf, {0, 0}}));
  const Bytes cv = test::handshake_message(15, {8, 7, 0, 1, 0});
  // The verify data covers everything up to the Finished, so before has to name exactly the
  // messages the row sends ahead of it. The row without a CertificateVerify passes just the first
  // two, which leaves its Finished correct and the missing message as the only reason to refuse.
  const auto finished = [&](const Bytes& before) {
    const auto v = reality_finished_verify_data(suite, secret.bytes(), concat({start, before}));
    return test::handshake_message(20, Bytes(v.bytes().begin(), v.bytes().end()));
  };
  const Bytes flight = concat({ee, cert, cv});
  struct Case {
    const char* name;
    std::vector<Bytes> records;
    const char* error;  // nullptr: done after the last record
  };
  // Several messages may share a record, but none may run on into the next one: both ways of
  // splitting the Certificate end in the same refusal. A split after six bytes leaves the complete
  // header in the first part, so the announced length is known and still doesn't help. A Finished
  // of 31 bytes counts as a mismatch and has no length error of its own.
  const Case cases[] = {
      {"one record", {concat({flight, finished(flight)})}, nullptr},
      {"one message per record", {ee, cert, cv, finished(flight)}, nullptr},
      {"tickets after the Finished are dropped",
       {concat({flight, finished(flight), test::handshake_message(4, Bytes(9, 1))})}, nullptr},
      {"Certificate continued in the next record",
       {ee, Bytes(cert.begin(), cert.begin() + 6), Bytes(cert.begin() + 6, cert.end())},
       "Reality TLS: decrypted empty handshake record"},
      {"whole messages, then the start of one", {concat({ee, Bytes(cert.begin(), cert.begin() + 6)}),
                                                  Bytes(cert.begin() + 6, cert.end())},
       "Reality TLS: decrypted empty handshake record"},
      {"empty record", {Bytes{}}, "Reality TLS: decrypted empty handshake record"},
      {"ticket before Finished", {concat({ee, test::handshake_message(4, {})})},
       "Reality TLS: NewSessionTicket before Finished"},
      {"unknown message", {test::handshake_message(13, {0, 0, 0})}, "Reality TLS: unexpected handshake message 13"},
      {"Finished without CertificateVerify", {concat({ee, cert, finished(concat({ee, cert}))})},
       "Reality TLS: incomplete server handshake"},
      {"wrong Finished", {concat({flight, test::handshake_message(20, Bytes(32, 0))})},
       "Reality TLS: server Finished verify_data mismatch"},
      {"Finished of the wrong length", {concat({flight, test::handshake_message(20, Bytes(31, 0))})},
       "Reality TLS: server Finished verify_data mismatch"},
      {"Certificate with an empty list", {concat({ee, test::handshake_message(11, {0, 0, 0, 0})})},
       "TLS parser truncated input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler appends to this transcript through a reference, so each row needs a fresh copy
    // of the start.
    Bytes transcript = start;
    RealityServerFlight handler(suite, secret, transcript);
    // False means that more records are needed, true that the Finished has been checked. The loop
    // stops at true or at an error, so a row that ends early on false fails the check after it.
    std::expected<bool, common::TransportError> last = false;
    for (const auto& r : c.records) {
      last = handler.feed(r);
      if (!last || *last) break;
    }
    if (c.error == nullptr) {
      ASSERT_TRUE(last) << last.error().display();
      EXPECT_TRUE(*last);
      EXPECT_EQ(Bytes(handler.leaf().begin(), handler.leaf().end()), leaf);
      // The Finished belongs in the transcript, because later secrets are derived from it. Tickets
      // that follow in the same record must leave no trace here, or both sides would hash
      // different bytes.
      EXPECT_EQ(transcript, concat({start, flight, finished(flight)}));
    } else {
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().text(), c.error);
    }
  }
}

// A successful read moves the span past the element, so calls can be chained over siblings; a
// refused read leaves the span as it was.
TEST(RealityDer, ReadTlv) {
  struct Case {
    const char* name;
    Bytes in;
    int tag;  // -1: refused
    std::size_t content_len;
    std::size_t left;
  };
  // A first length byte of 0x81 to 0x84 gives the number of length bytes that follow. Leading
  // zeros are accepted, as in the four-byte row with the value 3. 0x80 and 0x85 are refused for
  // the count alone: the five-byte row encodes a length of 1 and its content byte is present.
  const Case cases[] = {
      {"short form", {0x30, 2, 1, 2, 9}, 0x30, 2, 1},
      {"empty", {0x05, 0}, 0x05, 0, 0},
      {"long form, one byte", concat({{0x04, 0x81, 200}, Bytes(200, 1)}), 0x04, 200, 0},
      {"long form, four bytes", concat({{0x04, 0x84, 0, 0, 0, 3}, {1, 2, 3}}), 0x04, 3, 0},
      {"long form of zero bytes", {0x04, 0x80}, -1, 0, 0},
      {"long form of five bytes", {0x04, 0x85, 0, 0, 0, 0, 1, 7}, -1, 0, 0},
      {"content past the end", {0x04, 3, 1, 2}, -1, 0, 0},
      {"length bytes past the end", {0x04, 0x82, 1}, -1, 0, 0},
      {"no length", {0x04}, -1, 0, 0},
      {"nothing", {}, -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::span<const std::uint8_t> in = c.in;
    const auto tlv = der_read_tlv(in);
    if (c.tag < 0) {
      EXPECT_FALSE(tlv);
      // The size must be unchanged even where the tag and part of the length could be read.
      EXPECT_EQ(in.size(), c.in.size());
    } else {
      ASSERT_TRUE(tlv);
      EXPECT_EQ(tlv->tag, c.tag);
      EXPECT_EQ(tlv->content.size(), c.content_len);
      EXPECT_EQ(in.size(), c.left);
    }
  }
}

Bytes fixture(const std::string& name) {
  const std::string der = test::TlsFixtures::get().read(name);
  // The braces select the iterator-range constructor here, since iterators can't be elements of a
  // byte list.
  return {der.begin(), der.end()};
}

// A leaf is authentic when its signature field holds the HMAC-SHA512 of its Ed25519 public key
// under the auth key. The HMAC has 64 bytes, the same as an Ed25519 signature, so it fits where a
// certificate keeps one.
TEST(RealityDer, LeafAuthentication) {
  const RealityKey auth_key = [] {
    RealityKey k;
    k.fill(0x61);
    return k;
  }();
  std::array<std::uint8_t, 32> key;
  key.fill(0x7e);
  std::uint8_t mac[64];
  unsigned len = 0;
  HMAC(EVP_sha512(), auth_key.data(), auth_key.size(), key.data(), key.size(), mac, &len);
  // The 63 bytes are a correct prefix, so comparing only the bytes present would accept them; the
  // length has to match too.
  Bytes short_mac(mac, mac + 63);
  struct Case {
    const char* name;
    Bytes der;
    const char* error;
  };
  // The leaf without the explicit version makes the DER walk cope with an optional first field;
  // one that counts fields from the start would land on the wrong element. Input that isn't DER
  // gets the same text as a leaf with another kind of key, while an empty certificate has its own.
  const Case cases[] = {
      {"HMAC-signed Ed25519 leaf", test::reality_hmac_leaf(auth_key), nullptr},
      {"without the explicit version", test::reality_test_leaf(key, std::span<const std::uint8_t>(mac, 64), false),
       nullptr},
      {"no certificate", {}, "Reality TLS: missing certificate"},
      {"ECDSA P-256 leaf", fixture("leaf.der"), "Reality authentication failed: leaf certificate is not Ed25519"},
      {"RSA leaf", fixture("leaf_rsa.der"), "Reality authentication failed: leaf certificate is not Ed25519"},
      {"not DER", {1, 2, 3}, "Reality authentication failed: leaf certificate is not Ed25519"},
      {"Ed25519 leaf signed by a CA", fixture("leaf_ed25519.der"),
       "Reality authentication failed: certificate signature HMAC mismatch"},
      {"HMAC under another key", test::reality_hmac_leaf(RealityKey{}),
       "Reality authentication failed: certificate signature HMAC mismatch"},
      {"HMAC cut short", test::reality_test_leaf(key, short_mac),
       "Reality authentication failed: certificate signature HMAC mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = reality_verify_leaf(auth_key, c.der);
    if (c.error == nullptr) {
      EXPECT_TRUE(verified) << verified.error().display();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().text(), c.error);
    }
  }
  // The Ed25519 key of a real certificate is found (its signature is the
  // intermediate's ECDSA one).
  const auto real = reality_leaf_ed25519_key(fixture("leaf_ed25519.der"));
  ASSERT_TRUE(real);
  EXPECT_FALSE(real->signature.empty());
}

// Whole handshakes over the pipe: the client of reality_connect_with and
// the test server, which echoes afterwards.
class RealityHandshakeTest : public test::AsyncTest {
 protected:
  // Both ends use this one set: the layer takes the public key and the first short id, the server
  // the whole of it. A second set would make each handshake fail authentication.
  test::RealityServerKeys keys = test::RealityServerKeys::make();

  RealityTlsLayer layer(RealityHelloProfile profile = RealityHelloProfile::Chrome) const {
    RealityTlsLayer l;
    l.server_name = test::kFixtureHost;
    l.profile = profile;
    l.options.public_key = keys.public_key;
    l.options.short_id = keys.short_ids.front();
    return l;
  }

  // connect runs the client against the server's plan; `server_status`
  // gets "ok" after an echo session, or the server's failure.
  std::expected<common::BoxedStream, common::TransportError> connect(const RealityTlsLayer& l, RealityServerPlan plan,
                                                                     RealityConnectOptions options = {}) {
    auto pipe = test::make_pipe();
    // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in the
    // coroutine frame, while captures would stay in the closure, which is gone when connect
    // returns with the echo still running. The status is a reference to a fixture member, which
    // outlives the call.
    auto serve = [](common::BoxedStream s, test::RealityServerKeys k, RealityServerPlan p,
                    std::string& status) -> asio::awaitable<void> {
      auto accepted = co_await test::reality_accept(std::move(s), std::move(k), std::move(p));
      if (!accepted) {
        status = accepted.error();
        co_return;
      }
      // Set before the echo starts, so a session that stalls or is still open shows as accepted
      // and not as a failed handshake.
      status = "accepted";
      co_await test::reality_serve_echo(std::move(*accepted));
      status = "ok";
    };
    // The server runs detached; nothing waits for it, and its outcome is visible only in
    // server_status.
    asio::co_spawn(io_, serve(std::move(pipe.b), keys, std::move(plan), server_status), asio::detached);
    auto op = reality_connect_with(l, std::move(pipe.a), std::move(options));
    // The client is driven to its end within this call, so a temporary layer in the caller's
    // expression is still alive while it is in use.
    return run(std::move(op));
  }

  void expect_echo(common::ProxyStream& s, const std::string& text) {
    // A round trip uses the application keys of both directions, so it also catches keys that were
    // swapped or derived from a wrong transcript, which a completed handshake alone would not
    // show.
    run(test::write_all(s, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    const auto got = run(test::read_exact(s, text.size()));
    EXPECT_EQ(std::string(got.begin(), got.end()), text);
  }

  std::string server_status;
};

TEST_F(RealityHandshakeTest, EveryProfileAndSuite) {
  for (const auto profile : {RealityHelloProfile::Chrome, RealityHelloProfile::Firefox, RealityHelloProfile::Safari,
                             RealityHelloProfile::Ios, RealityHelloProfile::Edge}) {
    for (const auto suite :
         {Tls13Suite::Aes128GcmSha256, Tls13Suite::Aes256GcmSha384, Tls13Suite::Chacha20Poly1305Sha256}) {
      SCOPED_TRACE(std::string(reality_profile_name(profile)) + " " + std::to_string(static_cast<int>(suite)));
      RealityServerPlan plan;
      plan.suite = suite;
      auto stream = connect(layer(profile), std::move(plan));
      ASSERT_TRUE(stream) << stream.error().display() << " / " << server_status;
      // The caller gets the record layer itself as the outermost stream, not wrapped in another
      // one.
      EXPECT_NE(dynamic_cast<RealityStream*>(stream->get()), nullptr);
      expect_echo(**stream, "hello through " + std::string(reality_profile_name(profile)));
    }
  }
}

TEST_F(RealityHandshakeTest, ServerSeesTheShortIdAndTime) {
  common::crypto::SeededRandom random(11);
  RealityConnectOptions options;
  options.random = &random;
  // The value has nine hex digits, one more than 32 bits can hold, so the test shows that the top
  // digit is cut off and the time is neither refused nor clamped.
  options.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(0x1'2345'6789)); };
  auto pipe = test::make_pipe();
  std::optional<test::RealityAccepted> accepted;
  // This coroutine uses captures, which live in the closure and not in the coroutine frame. The
  // closure and accepted must therefore stay in scope until run_until has seen the server finish.
  auto server = [&](common::BoxedStream s) -> asio::awaitable<void> {
    accepted.emplace(co_await test::reality_accept(std::move(s), keys));
  };
  asio::co_spawn(io_, server(std::move(pipe.b)), asio::detached);
  auto stream = run(reality_connect_with(layer(), std::move(pipe.a), options));
  ASSERT_TRUE(stream) << stream.error().display();
  // The client may be through before the server's last step has run.
  run_until([&] { return accepted.has_value(); });
  // The optional is empty if the server never got to its end; the value inside tells whether it
  // accepted the client.
  ASSERT_TRUE(accepted && *accepted) << (accepted ? accepted->error() : "no server");
  EXPECT_EQ((*accepted)->client_time, 0x23456789u);  // the low 32 bits
  EXPECT_EQ((*accepted)->short_id, keys.short_ids.front());
}

TEST_F(RealityHandshakeTest, ChangeCipherSpecRecordsAreSkipped) {
  RealityServerPlan plan;
  plan.change_cipher_spec = true;
  // Returning the messages unchanged puts each of them in a record of its own, so the client has
  // to read several records here.
  plan.flight_records = [](const std::vector<Bytes>& m) { return m; };
  auto stream = connect(layer(), std::move(plan));
  ASSERT_TRUE(stream) << stream.error().display();
  expect_echo(**stream, "after ccs");
}

TEST_F(RealityHandshakeTest, Refusals) {
  struct Case {
    const char* name;
    // Each row alters a plan that would otherwise succeed, through hooks that edit the server's
    // messages or the way they are cut into records.
    std::function<void(RealityServerPlan&)> bend;
    std::string error;
  };
  // These texts come from display(), which puts the kind of error in front; the tables above
  // compare text(), which lacks the prefix.
  const Case cases[] = {
      {"another session id",
       [](RealityServerPlan& p) { p.edit_server_hello = [](Bytes& sh) { sh[40] ^= 1; }; },
       "tls handshake: Reality TLS: server did not echo ClientHello session_id"},
      {"session id cut short",
       [](RealityServerPlan& p) {
         p.edit_server_hello = [](Bytes& sh) {
           // The id goes from 32 to 31 bytes, and both its own length and the low byte of the
           // message length follow. The message stays well formed, so the comparison with the sent
           // id is what refuses it, not the parser.
           sh[38] = 31;
           sh.erase(sh.begin() + 39);
           sh[3] -= 1;
         };
       },
       "tls handshake: Reality TLS: server did not echo ClientHello session_id"},
      {"ServerHello in two records",
       [](RealityServerPlan& p) {
         p.server_hello_records = [](const Bytes& sh) {
           return concat({test::plain_record(22, Bytes(sh.begin(), sh.begin() + 20)),
                          test::plain_record(22, Bytes(sh.begin() + 20, sh.end()))});
         };
       },
       "tls handshake: Reality TLS: fragmented plaintext ServerHello is not supported"},
      {"Certificate continued in the next record",
       [](RealityServerPlan& p) {
         // The second message is cut after ten bytes, so two records each hold a part of it. This
         // is the refusal of the handler table, reached here through encrypted records.
         p.flight_records = [](const std::vector<Bytes>& m) {
           return std::vector<Bytes>{m[0], Bytes(m[1].begin(), m[1].begin() + 10),
                                     Bytes(m[1].begin() + 10, m[1].end()), m[2], m[3]};
         };
       },
       "tls handshake: Reality TLS: decrypted empty handshake record"},
      {"ECDSA leaf", [](RealityServerPlan& p) { p.leaf = [](auto) { return fixture("leaf.der"); }; },
       "tls handshake: Reality authentication failed: leaf certificate is not Ed25519"},
      {"Ed25519 leaf signed by a CA",
       [](RealityServerPlan& p) { p.leaf = [](auto) { return fixture("leaf_ed25519.der"); }; },
       "tls handshake: Reality authentication failed: certificate signature HMAC mismatch"},
      {"wrong Finished", [](RealityServerPlan& p) { p.bad_finished = true; },
       "tls handshake: Reality TLS: server Finished verify_data mismatch"},
      {"unsupported suite",
       [](RealityServerPlan& p) {
         p.edit_server_hello = [](Bytes& sh) {
           // Bytes 71 and 72 hold the suite. The number passes the parser and fails when it is
           // mapped to a supported suite.
           sh[71] = 0x13;
           sh[72] = 0x04;
         };
       },
       "tls handshake: Reality TLS: unsupported cipher suite 0x1304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealityServerPlan plan;
    // A fresh plan for each row keeps one row's hooks out of the next.
    c.bend(plan);
    auto stream = connect(layer(), std::move(plan));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().display(), c.error);
  }
}

TEST_F(RealityHandshakeTest, UnknownShortIdMeetsAClosedConnection) {
  RealityTlsLayer l = layer();
  // The server gives up before it writes a ServerHello, so the client can report only the end of
  // the stream. The actual reason appears on the server's side, in server_status.
  l.options.short_id.fill(0);
  auto stream = connect(l, {});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().display(), "tls handshake: Reality TLS: EOF while reading ServerHello");
  EXPECT_EQ(server_status, "unknown short id");
}

TEST_F(RealityHandshakeTest, DeadlineDropsTheInnerStream) {
  // The test keeps the server's end open and unread, so the client gets neither data nor an end of
  // stream, and only the deadline can finish the call.
  auto pipe = test::make_pipe();
  RealityConnectOptions options;
  options.timeout = std::chrono::milliseconds(50);
  // The server reads the hello and then says nothing.
  auto stream = run(reality_connect_with(layer(), std::move(pipe.a), options));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().display(), "tls handshake: Reality TLS: handshake did not complete within 50ms");
  // The client's end is gone: the server reads the hello, then the end.
  const auto got = run(test::read_to_end(*pipe.b));
  // Five bytes are a bare record header, so more than that means a record with content; type 22
  // marks it as a handshake record.
  EXPECT_GT(got.size(), 5u);
  EXPECT_EQ(got[0], 22);
}

}  // namespace
}  // namespace vesk::transport
