// The ClientHello: every byte for a fixed offer, the optional extensions, the
// Config refusals at their limits, the record and the opening write sequence.
#include "transport/tls13_client_hello.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes/byte_reader.hpp"
#include "common/bytes/hex.hpp"
#include "support/async_test.hpp"
#include "support/hex_bytes.hpp"
#include "support/stream_pipe.hpp"

namespace vesk::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Shares with recognisable public keys; the private parts play no role here.
std::vector<Tls13KeyShare> fake_shares() {
  // The lengths are the real public key sizes: 32 bytes for X25519, and 65 and 97 for uncompressed
  // P-256 and P-384 points. Repeating one byte per share makes each key a run of a single letter
  // in hex, which the expected key_share string relies on.
  std::vector<Tls13KeyShare> shares(3);
  shares[0].group = kGroupX25519;
  shares[0].public_key = Bytes(32, 0xaa);
  shares[1].group = kGroupSecp256r1;
  shares[1].kind = Tls13KeyShareKind::P256;
  shares[1].public_key = Bytes(65, 0xbb);
  shares[2].group = kGroupSecp384r1;
  shares[2].kind = Tls13KeyShareKind::P384;
  shares[2].public_key = Bytes(97, 0xcc);
  return shares;
}

// Counting bytes 0, 1, 2 and so on make a shifted or truncated copy of the random visible, which a
// constant fill would hide.
const Tls13Random kRandom = [] {
  Tls13Random r;
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i);
  return r;
}();
// The fill differs from the counting random, so swapping the two fields in the message cannot go
// unnoticed.
const Tls13SessionId kSessionId = [] {
  Tls13SessionId s;
  s.fill(0x5a);
  return s;
}();
// The order matters: parse_hello expects these suites on the wire as 130113021303.
constexpr std::uint16_t kSuites[] = {0x1301, 0x1302, 0x1303};

// One extension as found on the wire. The data leaves out the type and the outer length and is
// kept as hex, so a failed comparison prints readable bytes.
struct Extension {
  std::uint16_t type;
  std::string data_hex;
};

// parse_hello checks the fixed fields and returns the extensions in order.
std::vector<Extension> parse_hello(const Bytes& message) {
  common::ByteReader r(message);
  std::uint8_t type = 0;
  common::ByteReader body, session, suites, compression, exts;
  std::span<const std::uint8_t> random;
  std::uint16_t version = 0;
  // The final empty() ties the 24-bit length to the message size: a byte after the body fails
  // here. These checks are EXPECT and not ASSERT because the function returns a value, and ASSERT
  // needs a void function.
  EXPECT_TRUE(r.read_u8(type) && r.read_u24_prefixed(body) && r.empty());
  EXPECT_EQ(type, 1);
  // The extension block has to end the body exactly, so body.empty() rejects a wrong block length
  // as well as trailing bytes.
  EXPECT_TRUE(body.read_u16(version) && body.read_bytes(32, random) && body.read_u8_prefixed(session) &&
              body.read_u16_prefixed(suites) && body.read_u8_prefixed(compression) &&
              body.read_u16_prefixed(exts) && body.empty());
  EXPECT_EQ(version, 0x0303);
  // The comparisons use the file's constants, so a caller must have built the message with
  // kRandom, kSessionId and kSuites.
  EXPECT_EQ(common::hex_lower(random), common::hex_lower(kRandom));
  EXPECT_EQ(common::hex_lower(session.rest()), common::hex_lower(kSessionId));
  EXPECT_EQ(common::hex_lower(suites.rest()), "130113021303");
  EXPECT_EQ(common::hex_lower(compression.rest()), "00");
  std::vector<Extension> out;
  while (!exts.empty()) {
    std::uint16_t t = 0;
    common::ByteReader data;
    // Leaving the loop is necessary after a failed read, since exts might otherwise never become
    // empty.
    if (!exts.read_u16(t) || !exts.read_u16_prefixed(data)) {
      ADD_FAILURE() << "bad extension block";
      break;
    }
    out.push_back({t, common::hex_lower(data.rest())});
  }
  return out;
}

TEST(Tls13ClientHello, FullOfferCarriesExactlyTheExtensionsInOrder) {
  const auto shares = fake_shares();
  const std::vector<std::string> alpn = {"h2", "http/1.1"};
  auto offer = tls13_build_client_hello("example.com", kRandom, kSessionId, kSuites, alpn, true, shares);
  ASSERT_TRUE(offer) << offer.error().display();
  EXPECT_EQ(offer->session_id, kSessionId);
  EXPECT_EQ(offer->suites, std::vector<std::uint16_t>(std::begin(kSuites), std::end(kSuites)));
  // This pins kTls13RandomOffset to the place where the random really sits in the message, not
  // just to some position inside it.
  EXPECT_EQ(common::hex_lower(std::span(offer->message).subspan(kTls13RandomOffset, 32)),
            common::hex_lower(kRandom));
  // List length 206 = (4 + 32) + (4 + 65) + (4 + 97).
  const std::string key_share = "00ce" "001d0020" + std::string(64, 'a') + "00170041" + std::string(130, 'b') + "00180061" +
                                std::string(194, 'c');
  // The hex starts with the inner length where the extension has one. For type 0, 000e is 14 = 1 +
  // 2 + 11, and 000b is the length of "example.com". For type 13, 0010 is 16 bytes, so eight
  // schemes. For type 16, 000c is 12 = (1 + 2) + (1 + 8).
  const std::vector<Extension> want = {
      {0, "000e00000b" + common::hex_lower(std::string_view("example.com"))},
      {10, "0006001d00170018"},
      {11, "0100"},
      {13, "001004030804040105030805050108070806"},
      {16, "000c02683208687474702f312e31"},
      {35, ""},
      {43, "020304"},
      {45, "0101"},
      {51, key_share},
  };
  const auto got = parse_hello(offer->message);
  // The size must match before the loop, which indexes both vectors by the same i.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].type);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].data_hex, want[i].data_hex);
  }
}

TEST(Tls13ClientHello, OptionalExtensionsAndLimits) {
  const auto shares = fake_shares();
  // A refused offer gives an empty list, so the comparison fails with a readable difference and
  // the missing message is not touched.
  auto types_of = [&](std::string_view name, const std::vector<std::string>& alpn, bool ticket) {
    auto offer = tls13_build_client_hello(name, kRandom, kSessionId, kSuites, alpn, ticket, shares);
    std::vector<std::uint16_t> types;
    if (offer)
      for (const auto& e : parse_hello(offer->message)) types.push_back(e.type);
    return types;
  };
  // The three calls show that 16 depends only on the ALPN list and 35 only on the ticket flag, and
  // that each slots into its numeric place without moving the others.
  EXPECT_EQ(types_of("a.b", {}, false), (std::vector<std::uint16_t>{0, 10, 11, 13, 43, 45, 51}));
  EXPECT_EQ(types_of("a.b", {"h2"}, false), (std::vector<std::uint16_t>{0, 10, 11, 13, 16, 43, 45, 51}));
  EXPECT_EQ(types_of("a.b", {}, true), (std::vector<std::uint16_t>{0, 10, 11, 13, 35, 43, 45, 51}));

  struct Case {
    const char* name;
    std::string sni;
    std::vector<std::string> alpn;
    const char* error;  // nullptr: accepted
    common::TransportError::Kind kind = common::TransportError::Kind::Config;
  };
  // An ALPN id has a one-byte length, so 255 is its last valid size. A name of 65535 bytes still
  // fits its own 16-bit length, but the name type and length add 3 bytes, and 65538 no longer fits
  // the length around it. That case therefore fails later, with kind Tls and the general size
  // message.
  const Case cases[] = {
      {"alpn id of 255 bytes", "a.b", {std::string(255, 'x')}, nullptr},
      {"alpn id of 256 bytes", "a.b", {"h2", std::string(256, 'x')}, "tls13: ALPN id too long"},
      {"sni of 65536 bytes", std::string(65536, 'n'), {}, "tls13: SNI too long"},
      {"sni overflowing its extension", std::string(65535, 'n'), {}, "tls13: record payload too large",
       common::TransportError::Kind::Tls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = tls13_build_client_hello(c.sni, kRandom, kSessionId, kSuites, c.alpn, false, shares);
    if (c.error == nullptr) {
      EXPECT_TRUE(offer);
      continue;
    }
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().kind(), c.kind);
    EXPECT_EQ(offer.error().text(), c.error);
  }
}

TEST(Tls13ClientHello, RecordWrapsTheMessage) {
  auto record = tls13_client_hello_record(Bytes{1, 0, 0, 1, 0xee});
  ASSERT_TRUE(record);
  // The five header bytes are type 0x16, version 0x0301 and length 0x0005, followed by the message
  // unchanged.
  EXPECT_EQ(common::hex_lower(*record), "160301000501000001ee");
  // The bound tested is that of the two-byte length field: 65535 is the last size it can hold, and
  // 65536 is refused.
  EXPECT_TRUE(tls13_client_hello_record(Bytes(65535, 0)));
  auto big = tls13_client_hello_record(Bytes(65536, 0));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "tls13: record payload too large");
}

class Tls13ClientHelloSend : public test::AsyncTest {};

TEST_F(Tls13ClientHelloSend, RecordThenChangeCipherSpecThenOneFlush) {
  // One byte per write: both records still go out whole, and the flush comes after them.
  auto [client, server] = test::make_pipe(test::PipeOptions{.max_write_chunk = 1});
  const Bytes record = test::from_hex("160301000501000001ee");
  run(tls13_send_client_hello(*client, record));
  EXPECT_EQ(client->flush_count(), 1u);
  // The total is 10 + 6 = 16 bytes, hence 16 one-byte writes, yet the flush counter above must
  // stay at one.
  EXPECT_EQ(client->bytes_written(), record.size() + kTls13ChangeCipherSpec.size());
  const Bytes got = run(test::read_exact(*server, record.size() + kTls13ChangeCipherSpec.size()));
  EXPECT_EQ(common::hex_lower(got), "160301000501000001ee" "140303000101");
}

}  // namespace
}  // namespace vesk::transport
