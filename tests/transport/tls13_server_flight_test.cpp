// The server flight: message reassembly, admission order and bounds, the
// parsed Certificate and CertificateVerify, and the restls record mask.
#include "transport/tls13_server_flight.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes/byte_writer.hpp"
#include "common/bytes/hex.hpp"
#include "common/crypto/blake3.hpp"

namespace vesk::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;
using common::ByteWriter;

// Builds handshake messages as raw bytes and checks how a TLS 1.3 server flight is cut from a
// buffer, admitted in order and unmasked. A message is one type byte, a 24-bit big-endian length
// and the body, and the shared constants below are put together that way. Tests of
// tls13_read_server_flight pass one ServerFlightState and one transcript through successive calls,
// so an earlier message decides whether a later one is accepted. Reassembly and record unmasking
// are tested on their own, without that state.
Bytes tls13_server_flight_message(std::uint8_t type, const Bytes& body) {
  Bytes m = {type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
             static_cast<std::uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// Length prefixes come from what the callbacks write, so they always agree with the content. For
// certificates of 10 and 7 bytes the entries take 3+10+2+4 = 19 and 3+7+2+4 = 16 bytes, the list
// 35, and the body 1+3+35 = 39 with an empty context.
Bytes certificate_body(const std::vector<Bytes>& certs, const Bytes& context = {}) {
  ByteWriter w;
  w.put_u8_prefixed([&](ByteWriter& c) { c.put_bytes(context); });
  w.put_u24_prefixed([&](ByteWriter& list) {
    for (const auto& der : certs) {
      list.put_u24_prefixed([&](ByteWriter& d) { d.put_bytes(der); });
      list.put_u16_prefixed([](ByteWriter& e) { e.put_bytes(Bytes{0, 5, 0, 0}); });  // an extension, skipped
    }
  });
  return *w.finish();
}

const Bytes kEE = tls13_server_flight_message(8, {0, 0});
const Bytes kCert = tls13_server_flight_message(11, certificate_body({Bytes(10, 0xc1), Bytes(7, 0xc2)}));
// The body is a context length of 2, the context ab cd, then an empty extension block.
const Bytes kCR = tls13_server_flight_message(13, {2, 0xab, 0xcd, 0, 0});
// Scheme 0x0403, a 16-bit signature length of 3, then the signature 9 8 7. It need not verify,
// because reading the flight only parses it.
const Bytes kCV = tls13_server_flight_message(15, {0x04, 0x03, 0, 3, 9, 8, 7});

TEST(Tls13ServerFlight, AdmitsTheFlightAndParsesIt) {
  ServerFlightState state;
  // Starting with one byte shows that messages are appended and nothing is overwritten:
  // 1+6+9+43+11 = 70 bytes at the end.
  Bytes transcript = {0xaa};
  // The CertificateRequest has to sit between EncryptedExtensions and Certificate; the refusal
  // table covers the other positions.
  for (const Bytes& m : {kEE, kCR, kCert, kCV}) {
    auto r = tls13_read_server_flight(state, transcript, m);
    ASSERT_TRUE(r) << r.error().display();
  }
  EXPECT_EQ(transcript.size(), 1 + kEE.size() + kCR.size() + kCert.size() + kCV.size());
  EXPECT_EQ(state.messages, 4u);
  EXPECT_EQ(state.certificates, (std::vector<Bytes>{Bytes(10, 0xc1), Bytes(7, 0xc2)}));
  // This context comes from the CertificateRequest; the one in the Certificate message is empty.
  EXPECT_EQ(state.certificate_request_context, (Bytes{0xab, 0xcd}));
  EXPECT_EQ(state.certificate_verify_scheme, 0x0403);
  EXPECT_EQ(state.certificate_verify_signature, (Bytes{9, 8, 7}));
  EXPECT_TRUE(state.seen_encrypted_extensions && state.seen_certificate && state.seen_certificate_request &&
              state.seen_certificate_verify);
}

TEST(Tls13ServerFlight, Refusals) {
  Bytes cut_cert = kCert;
  cut_cert.pop_back();
  // The outer length drops from 39 to 38 to match the removed byte, so the message itself looks
  // complete. The certificate list still claims 35 bytes with 34 left, which makes the inner parse
  // fail.
  cut_cert[3] -= 1;
  struct Case {
    const char* name;
    std::vector<Bytes> before;  // admitted first
    Bytes message;
    std::string error;
  };
  // The order cases reuse well-formed messages, so only their position can cause the refusal. The
  // last cases break the body instead: {4, 3, 0, 9} announces a 9-byte signature and then ends,
  // and an empty CertificateRequest lacks even its context length.
  const Case cases[] = {
      {"EE twice", {kEE}, kEE, "tls13: duplicate EE"},
      {"EE after Certificate", {kEE, kCert}, kEE, "tls13: duplicate EE"},
      {"Certificate first", {}, kCert, "tls13: unexpected Certificate"},
      {"Certificate twice", {kEE, kCert}, kCert, "tls13: unexpected Certificate"},
      {"Certificate after CertificateVerify", {kEE, kCert, kCV}, kCert, "tls13: unexpected Certificate"},
      {"CertificateRequest first", {}, kCR, "restls: unexpected CR"},
      {"CertificateRequest after Certificate", {kEE, kCert}, kCR, "restls: unexpected CR"},
      {"CertificateRequest twice", {kEE, kCR}, kCR, "restls: unexpected CR"},
      {"CertificateVerify before Certificate", {kEE}, kCV, "tls13: unexpected CV"},
      {"CertificateVerify twice", {kEE, kCert, kCV}, kCV, "tls13: unexpected CV"},
      {"NewSessionTicket", {kEE}, tls13_server_flight_message(4, {1, 2}), "tls13: unexpected flight message 4"},
      {"Finished", {kEE}, tls13_server_flight_message(20, Bytes(32, 0)), "tls13: unexpected flight message 20"},
      {"empty certificate list", {kEE}, tls13_server_flight_message(11, certificate_body({})), "tls13: empty certificate list"},
      {"certificate entry cut short", {kEE}, cut_cert, "tls13: truncated input"},
      {"CertificateVerify without a signature", {kEE, kCert}, tls13_server_flight_message(15, {4, 3, 0, 9}), "tls13: truncated input"},
      {"CertificateRequest without a context", {kEE}, tls13_server_flight_message(13, {}), "tls13: truncated input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFlightState state;
    Bytes transcript;
    for (const auto& m : c.before) ASSERT_TRUE(tls13_read_server_flight(state, transcript, m));
    const std::size_t before = transcript.size();
    auto r = tls13_read_server_flight(state, transcript, c.message);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), common::TransportError::Kind::Tls);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(transcript.size(), before);  // a refused message is not in the transcript
  }
}

TEST(Tls13ServerFlight, Bounds) {
  // 32 messages are admitted (an EE and 31 certificate lists would be refused
  // by order, so count with refusals: the count goes up first).
  ServerFlightState state;
  Bytes transcript;
  ASSERT_TRUE(tls13_read_server_flight(state, transcript, kEE));
  // Calls 2 to 32 still report the duplicate, which shows that refused messages count and that 32
  // is within the bound.
  for (unsigned i = 2; i <= 32; ++i) {
    auto r = tls13_read_server_flight(state, transcript, kEE);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "tls13: duplicate EE");
  }
  // Call 33 gets the bound error although the message is also a duplicate, so the count is checked
  // before the order.
  auto over = tls13_read_server_flight(state, transcript, kEE);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "tls13: server flight exceeded message bound");

  // The transcript may reach 1 MiB exactly.
  ServerFlightState fresh;
  // The 6 bytes of kEE bring this transcript exactly to the limit; the next one ends a byte above
  // it. Fresh states keep the message count and the duplicate check out of the result.
  Bytes full(kTls13MaxTranscript - kEE.size(), 0);
  EXPECT_TRUE(tls13_read_server_flight(fresh, full, kEE));
  ServerFlightState fresh2;
  Bytes nearly(kTls13MaxTranscript - kEE.size() + 1, 0);
  auto big = tls13_read_server_flight(fresh2, nearly, kEE);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "tls13: server flight exceeded transcript bound");
}

TEST(Tls13ServerFlight, NextMessageTakesOnlyCompleteMessages) {
  Bytes buffer = kEE;
  buffer.insert(buffer.end(), kCV.begin(), kCV.end() - 1);
  // A returned message is removed from the front of the buffer, leaving the partial one behind it.
  auto first = tls13_next_handshake_message(buffer);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, kEE);
  EXPECT_FALSE(tls13_next_handshake_message(buffer));  // one byte short
  // A failed attempt must leave the partial bytes in place, or the byte appended next could not
  // complete the message.
  EXPECT_EQ(buffer.size(), kCV.size() - 1);
  buffer.push_back(kCV.back());
  auto second = tls13_next_handshake_message(buffer);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, kCV);
  EXPECT_TRUE(buffer.empty());
  // Shorter than the 4-byte header, so the length cannot be read yet.
  Bytes three = {8, 0, 0};
  EXPECT_FALSE(tls13_next_handshake_message(three));
  // A zero length is a complete message: the 4 header bytes are returned and the trailing 1 stays
  // for the next call.
  Bytes empty_body = {20, 0, 0, 0, 1};
  auto m = tls13_next_handshake_message(empty_body);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 4u);
  EXPECT_EQ(empty_body, Bytes{1});
}

TEST(Tls13ServerFlight, UnmaskRecord) {
  std::array<std::uint8_t, 32> key;
  key.fill(0x4b);
  std::array<std::uint8_t, 32> random;
  random.fill(0x52);
  std::array<std::uint8_t, 16> mask;
  auto h = common::crypto::Blake3::keyed(key);
  h.update(random);
  // The mask is the first 16 bytes of BLAKE3 keyed with the key over the random.
  h.finalize(mask);
  // masked: the expected record for a record of `len` bytes of 0x00 with the
  // mask at `from`.
  auto masked = [&](std::size_t len, std::size_t from) {
    Bytes r(len, 0);
    // XOR with zero bytes gives the mask itself, cut off at the record's end. With len 12 and from
    // 5, only mask bytes 0 to 6 are used, at positions 5 to 11.
    for (std::size_t i = 0; i < 16 && from + i < len; ++i) r[from + i] = mask[i];
    return r;
  };
  struct Case {
    const char* name;
    Bytes record;
    bool tls12;
    Bytes want;
    bool explicit_nonce;
  };
  Bytes nonce_set(40, 0);
  // Byte 9 lies in the 8 bytes after the 5-byte header. One nonzero byte there moves the mask
  // start from 13 back to 5 for TLS 1.2.
  nonce_set[9] = 1;
  Bytes nonce_set_want = masked(40, 5);
  // The mask is XORed over the record, so the set bit has to survive in the expected bytes, here
  // as mask[4] ^ 1.
  nonce_set_want[9] ^= 1;
  const Case cases[] = {
      {"4 bytes", Bytes(4, 0), false, Bytes(4, 0), false},
      {"4 bytes, TLS 1.2", Bytes(4, 0), true, Bytes(4, 0), false},
      {"header only", Bytes(5, 0), false, Bytes(5, 0), false},
      {"short body", Bytes(12, 0), false, masked(12, 5), false},
      {"long body", Bytes(40, 0), false, masked(40, 5), false},
      {"TLS 1.2, 12 bytes", Bytes(12, 0), true, masked(12, 5), true},
      {"TLS 1.2, zero nonce", Bytes(40, 0), true, masked(40, 13), false},
      {"TLS 1.2, zero nonce, 13 bytes", Bytes(13, 0), true, Bytes(13, 0), false},
      {"TLS 1.2, nonce set", nonce_set, true, nonce_set_want, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, flag] = restls_unmask_record(c.record, key, random, c.tls12);
    // Hex strings make a mismatch readable in the test output.
    EXPECT_EQ(common::hex_lower(out), common::hex_lower(c.want));
    EXPECT_EQ(flag, c.explicit_nonce);
  }
}

}  // namespace
}  // namespace vesk::transport
