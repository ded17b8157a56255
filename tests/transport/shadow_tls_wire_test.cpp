// The shadow-tls byte work without I/O: the HMAC against RFC 2202 and the
// one-shot HMAC, the ClientHello patch (a golden record and its refusals),
// the ServerHello walk and rewrite, the handshake-phase application records,
// and the framing of the data streams.
#include "transport/shadow_tls_wire.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto/digest.hpp"
#include "common/io_error.hpp"
#include "common/bytes/hex.hpp"
#include "support/hex_bytes.hpp"
#include "support/stream_pipe.hpp"

namespace vesk::transport {
namespace {

using common::IoError;
using common::IoErrorKind;
using Bytes = std::vector<std::uint8_t>;

const Bytes kPassword = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
// Shared by the refusals that concern the session id: a wrong length and a record cut inside it
// give the same text.
constexpr const char* kNoSessionId =
    "shadow-tls: ClientHello has no 32-byte session id to patch (v3 needs TLS 1.3 middlebox-compat mode)";

// Only the password is set. The tests depend on the other fields starting empty or false, so that
// whatever they find there was put there by the call under test.
ShadowTlsV3State fresh_state() {
  ShadowTlsV3State s;
  s.password = kPassword;
  return s;
}

Bytes shadow_tls_wire_bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

Bytes shadow_tls_wire_cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Bits above the field's width are dropped, so callers must pass sizes that fit: up to 65535 here
// and up to 16777215 for u24.
Bytes shadow_tls_wire_u16(std::size_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
Bytes u24(std::size_t v) {
  return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// A hello record: handshake header, version, random, session id, then `rest`.
Bytes hello(std::uint8_t type, const Bytes& random, const Bytes& session_id, const Bytes& rest) {
  // Every length is derived from its content, so a hello with a short session id is still well
  // formed. In the finished record the session id's length is at offset 43 and the id starts at
  // 44. The offsets used in the tests below follow from this.
  const Bytes body = shadow_tls_wire_cat({{3, 3}, random, {static_cast<std::uint8_t>(session_id.size())}, session_id, rest});
  const Bytes message = shadow_tls_wire_cat({{type}, u24(body.size()), body});
  return shadow_tls_wire_cat({{22, 3, 3}, shadow_tls_wire_u16(message.size()), message});
}

Bytes extension(std::uint16_t type, const Bytes& body) { return shadow_tls_wire_cat({shadow_tls_wire_u16(type), shadow_tls_wire_u16(body.size()), body}); }

// A ServerHello's tail: suite, compression, extensions.
Bytes server_tail(const Bytes& extensions) { return shadow_tls_wire_cat({{0x13, 0x01, 0}, shadow_tls_wire_u16(extensions.size()), extensions}); }

// The key share (51) comes before supported_versions (43), so a walk must step over 40 bytes to
// find the version. 0x0304 stands for TLS 1.3.
const Bytes kTls13Extensions = shadow_tls_wire_cat({extension(51, Bytes(36, 0x33)), extension(43, {0x03, 0x04})});

// Returns an empty string if nothing was thrown, so a missing error shows up as a text mismatch.
// Exceptions of other types pass through and fail the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const IoError& e) {
    return e.message();
  }
  return "";
}

TEST(ShadowTlsHmac, MatchesRfc2202AndTakingATagDoesNotEndIt) {
  // RFC 2202 case 6: an 80-byte key (hashed first), 54 bytes of data.
  ShadowTlsHmac h(Bytes(80, 0xaa));
  h.update(shadow_tls_wire_bytes_of("Test Using Larger Than Block-Size Key - "));
  (void)h.tag<8>();
  // The tag taken just before must leave the state open: these 14 bytes join the first 40, and the
  // result has to equal the digest of all 54.
  h.update(shadow_tls_wire_bytes_of("Hash Key First"));
  EXPECT_EQ(common::hex_lower(h.tag<8>()), "aa4ae5e15272d00e");
  // A shorter tag is a prefix of the same digest, and asking for it after the longer one doesn't
  // change the result.
  EXPECT_EQ(common::hex_lower(h.tag<4>()), "aa4ae5e1");
  // Further data continues from the same state.
  ShadowTlsHmac fed = shadow_tls_new_hmac(kPassword);
  fed.update(shadow_tls_wire_bytes_of("abc"));
  (void)fed.tag<4>();
  fed.update(shadow_tls_wire_bytes_of("def"));
  const auto oneshot = common::crypto::hmac(common::crypto::HashKind::Sha1, kPassword, shadow_tls_wire_bytes_of("abcdef"));
  // The array returned by tag<8>() is a temporary. It lives until the end of the full expression,
  // so std::equal can read it through its iterator.
  EXPECT_TRUE(std::equal(oneshot.bytes().begin(), oneshot.bytes().begin() + 8, fed.tag<8>().begin()));
}

TEST(ShadowTlsPatch, GoldenClientHelloTagVerifiesWithItsTagZeroed) {
  const Bytes session_id(32, 0x5a);
  Bytes record = hello(1, Bytes(32, 0x11), session_id, shadow_tls_wire_cat({shadow_tls_wire_u16(2), {0x13, 0x01}, {1, 0}, shadow_tls_wire_u16(0)}));
  ShadowTlsV3State state = fresh_state();
  // The seed makes the bytes put into the session id repeatable. A second generator with the same
  // seed reproduces them below.
  common::crypto::SeededRandom rng(7);
  shadow_tls_patch_client_hello(record, state, rng);
  ASSERT_TRUE(state.session_id);
  EXPECT_EQ(Bytes(state.session_id->begin(), state.session_id->end()), session_id);

  common::crypto::SeededRandom again(7);
  Bytes random(28);
  again.fill(random);
  // The 32-byte id at 44 to 75 is replaced by 28 random bytes, up to 71, and a 4-byte tag at 72 to
  // 75. The random bytes must be the first the generator gives.
  EXPECT_EQ(Bytes(record.begin() + 44, record.begin() + 72), random);
  Bytes zeroed(record.begin() + 5, record.end());
  // 67 is the tag's offset in the message without its 5-byte record header (72 - 5). The HMAC
  // covers that message with the tag field set to zero.
  std::fill(zeroed.begin() + 67, zeroed.begin() + 71, 0);
  const auto want = common::crypto::hmac(common::crypto::HashKind::Sha1, kPassword, zeroed);
  EXPECT_EQ(Bytes(record.begin() + 72, record.begin() + 76), Bytes(want.bytes().begin(), want.bytes().begin() + 4));
  // Everything but the session id is as the library wrote it.
  const Bytes original = hello(1, Bytes(32, 0x11), session_id, shadow_tls_wire_cat({shadow_tls_wire_u16(2), {0x13, 0x01}, {1, 0}, shadow_tls_wire_u16(0)}));
  EXPECT_TRUE(std::equal(record.begin(), record.begin() + 44, original.begin()));
  // Whatever follows the session id starts at offset 76 and must match byte for byte. The patch
  // may neither move nor resize it.
  EXPECT_TRUE(std::equal(record.begin() + 76, record.end(), original.begin() + 76));
  EXPECT_EQ(common::hex_lower(Bytes(record.begin() + 44, record.begin() + 76)),
            common::hex_lower(random) + common::hex_lower(Bytes(want.bytes().begin(), want.bytes().begin() + 4)));
}

TEST(ShadowTlsPatch, Refusals) {
  const Bytes tail = shadow_tls_wire_cat({shadow_tls_wire_u16(2), {0x13, 0x01}, {1, 0}});
  struct Case {
    const char* name;
    Bytes record;
    std::string text;
  };
  const Bytes full = hello(1, Bytes(32, 1), Bytes(32, 2), tail);
  // The cuts sit at the edges: 43 bytes stop just before the session id's length byte, and 75
  // bytes are one short of the id's end at 76. The two kinds of refusal have different texts.
  const Case cases[] = {
      {"43 bytes", Bytes(full.begin(), full.begin() + 43), "shadow-tls: first client record is not a ClientHello"},
      {"not a handshake record", shadow_tls_wire_cat({{23}, Bytes(full.begin() + 1, full.end())}),
       "shadow-tls: first client record is not a ClientHello"},
      {"empty session id", hello(1, Bytes(32, 1), {}, tail), kNoSessionId},
      {"16-byte session id", hello(1, Bytes(32, 1), Bytes(16, 2), tail), kNoSessionId},
      {"cut inside the session id", Bytes(full.begin(), full.begin() + 75), kNoSessionId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The patch works in place, so each case runs on a copy and the original stays available for
    // comparison.
    Bytes record = c.record;
    ShadowTlsV3State state = fresh_state();
    common::crypto::SeededRandom rng(1);
    EXPECT_EQ(message_of([&] { shadow_tls_patch_client_hello(record, state, rng); }), c.text);
    // A refused patch must leave both the record and the state as they were. Nothing half-written
    // may be sent or remembered.
    EXPECT_EQ(record, c.record);
    EXPECT_FALSE(state.session_id);
  }
}

class ShadowTlsServerHello : public ::testing::Test {
 protected:
  ShadowTlsV3State state = fresh_state();
  const Bytes saved = Bytes(32, 0xab);
  const Bytes server_random = Bytes(32, 0x77);

  // Puts the state where a patched ClientHello would leave it, with the library's session id
  // saved, so the tests can begin at the server's answer.
  void SetUp() override { state.session_id.emplace().fill(0xab); }

  common::RecordBuffer process(const Bytes& record) {
    // The rewrite is done in place and may make the record longer, so it runs on a resizable copy
    // that is then returned. The fixture's state is kept between calls, which lets a test send a
    // sequence of records.
    common::RecordBuffer buf(record.begin(), record.end());
    shadow_tls_process_server_record(state, buf);
    return buf;
  }
};

TEST_F(ShadowTlsServerHello, EchoedSessionIdIsRestored) {
  struct Case {
    const char* name;
    std::size_t echoed;
  };
  for (const Case c : {Case{"32 bytes", 32}, Case{"16 bytes", 16}, Case{"none", 0}}) {
    SCOPED_TRACE(c.name);
    // Once hmac_sr is set, handshake records pass through unchanged. Without this reset the second
    // and third cases would not be rewritten.
    state.hmac_sr.reset();
    const Bytes tail = server_tail(kTls13Extensions);
    const Bytes record = hello(2, server_random, Bytes(c.echoed, 0xcd), tail);
    const auto got = process(Bytes(record));
    // hello() works out the lengths again for the restored 32-byte id, so the comparison covers
    // them too. For the 16-byte echo the record grows from 111 to 127 bytes.
    const Bytes want = hello(2, server_random, saved, tail);
    EXPECT_EQ(Bytes(got.begin(), got.end()), want);
    // Record and handshake lengths grew by what was missing.
    EXPECT_EQ(got.size(), record.size() + 32 - c.echoed);
    EXPECT_TRUE(state.tls13);
    // The ServerHello provides the key but proves nothing about a TLS 1.3 server. That takes a
    // tagged application record, so authenticated is still false.
    EXPECT_TRUE(state.hmac_sr);
    EXPECT_FALSE(state.authenticated);
  }
}

TEST_F(ShadowTlsServerHello, ExtensionWalk) {
  struct Case {
    const char* name;
    Bytes tail;
    bool tls13;
  };
  const Bytes v13 = extension(43, {0x03, 0x04});
  // The broken blocks are off by little: one claims 7 bytes where 6 follow, one holds an extension
  // claiming 2 bytes with 1 present, and one ends in a 3-byte stub. The stub follows a valid 1.3
  // entry, and the result must still be false.
  const Case cases[] = {
      {"supported_versions 1.3", server_tail(kTls13Extensions), true},
      {"no extensions", {0x13, 0x01, 0}, false},
      {"supported_versions 1.2", server_tail(extension(43, {0x03, 0x03})), false},
      {"supported_versions of 3 bytes", server_tail(extension(43, {0x03, 0x04, 0})), false},
      {"block longer than the record", shadow_tls_wire_cat({{0x13, 0x01, 0}, shadow_tls_wire_u16(v13.size() + 1), v13}), false},
      {"extension longer than the block", shadow_tls_wire_cat({{0x13, 0x01, 0}, shadow_tls_wire_u16(5), shadow_tls_wire_u16(43), shadow_tls_wire_u16(2), {3}}), false},
      {"a broken extension after 1.3", shadow_tls_wire_cat({{0x13, 0x01, 0}, shadow_tls_wire_u16(v13.size() + 3), v13, {0, 1, 0}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole state, including the session id from SetUp. Otherwise the key and flags
    // of an earlier case would decide how this one is treated.
    state = fresh_state();
    process(hello(2, server_random, Bytes(32, 0), c.tail));
    EXPECT_EQ(state.tls13, c.tls13);
    // A TLS 1.2 cover is authenticated by its ServerHello alone.
    EXPECT_EQ(state.authenticated, !c.tls13);
    // The server's random is recorded whichever version the walk finds.
    ASSERT_TRUE(state.server_random);
    EXPECT_EQ(Bytes(state.server_random->begin(), state.server_random->end()), server_random);
  }
}

TEST_F(ShadowTlsServerHello, HelloRetryRequestKeysNothingTheSecondHelloDoes) {
  // In TLS 1.3 a HelloRetryRequest is a ServerHello message marked by this fixed random. It is not
  // the server's own random, so no key may be derived from it.
  const Bytes hrr_random =
      test::from_hex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c");
  const auto hrr = process(hello(2, hrr_random, Bytes(32, 0), server_tail(kTls13Extensions)));
  // The session id still has to be restored in the retry request, because the TLS library checks
  // the echo there too.
  EXPECT_EQ(Bytes(hrr.begin() + 44, hrr.begin() + 76), saved);
  EXPECT_FALSE(state.hmac_sr);
  EXPECT_FALSE(state.server_random);
  process(hello(2, server_random, Bytes(32, 0), server_tail(kTls13Extensions)));
  ASSERT_TRUE(state.hmac_sr);
  ASSERT_TRUE(state.mask_key);
  // The mask key is the SHA-256 of the password followed by the server's random, in that order.
  const auto mask = common::crypto::sha256(shadow_tls_wire_cat({kPassword, server_random}));
  EXPECT_EQ(Bytes(state.mask_key->begin(), state.mask_key->end()), Bytes(mask.begin(), mask.end()));
  // Once keyed, later handshake records pass unchanged.
  const Bytes other = hello(2, Bytes(32, 0x99), Bytes(0), server_tail({}));
  const auto passed = process(other);
  EXPECT_EQ(Bytes(passed.begin(), passed.end()), other);
  EXPECT_EQ(Bytes(state.server_random->begin(), state.server_random->end()), server_random);
}

// tagged: an application record as the server sends it in the handshake:
// the data masked, its tag under hmac_sr in front.
Bytes shadow_tls_wire_tagged(ShadowTlsHmac& hmac_sr, const ShadowTlsRandom& mask, const Bytes& data) {
  Bytes masked = data;
  // The mask is 32 bytes long and begins again with each record, so byte 32 uses the same mask
  // byte as byte 0.
  for (std::size_t i = 0; i < masked.size(); ++i) masked[i] ^= mask[i % 32];
  // The tag covers the masked bytes, so a receiver must verify before it unmasks. It is not fed
  // back into the HMAC, unlike the tags of the data streams.
  hmac_sr.update(masked);
  const auto tag = hmac_sr.tag<4>();
  return shadow_tls_wire_cat({{23, 3, 3}, shadow_tls_wire_u16(masked.size() + 4), Bytes(tag.begin(), tag.end()), masked});
}

TEST_F(ShadowTlsServerHello, ApplicationRecordsAreCheckedAndUnmasked) {
  process(hello(2, server_random, Bytes(32, 0), server_tail(kTls13Extensions)));
  // A copy, taken before any application record. The test's server and the state then advance
  // separately; sharing one HMAC would feed it every record twice.
  ShadowTlsHmac server = *state.hmac_sr;
  const ShadowTlsRandom mask = *state.mask_key;
  // 34 bytes, two more than the mask, so the wrap back to its first byte is tested as well.
  const Bytes data = test::from_hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0102");
  const auto got = process(shadow_tls_wire_tagged(server, mask, data));
  // Taking out the 4-byte tag also means rewriting the length field, here from 38 to 34.
  EXPECT_EQ(Bytes(got.begin(), got.end()), shadow_tls_wire_cat({{23, 3, 3}, shadow_tls_wire_u16(data.size()), data}));
  EXPECT_TRUE(state.authenticated);
  // The chain goes on: a second record verifies under the advanced state.
  const auto second = process(shadow_tls_wire_tagged(server, mask, shadow_tls_wire_bytes_of("more")));
  EXPECT_EQ(Bytes(second.begin(), second.end()), shadow_tls_wire_cat({{23, 3, 3}, shadow_tls_wire_u16(4), shadow_tls_wire_bytes_of("more")}));

  // A record of 9 bytes or less is passed on, and proves nothing.
  const Bytes short_record = {23, 3, 3, 0, 4, 1, 2, 3, 4};
  const auto passed = process(short_record);
  EXPECT_EQ(Bytes(passed.begin(), passed.end()), short_record);
  // The two records before had set the flag, so it must be cleared again: it tells about the
  // latest application record, not about the connection as a whole.
  EXPECT_FALSE(state.authenticated);

  Bytes forged = shadow_tls_wire_tagged(server, mask, shadow_tls_wire_bytes_of("forged"));
  // Byte 5 is the first byte of the tag. The data is left alone, so one wrong bit in the tag must
  // be enough to fail.
  forged[5] ^= 1;
  EXPECT_EQ(message_of([&] { process(forged); }), "shadow-tls: v3 hmac mismatch, possible data corruption");
}

TEST(ShadowTlsServerRecord, BeforeTheServerHelloAndOtherRecordsPassUnchanged) {
  ShadowTlsV3State state = fresh_state();
  // The first record is 11 bytes, long enough to hold a tag, and passes only because no key exists
  // yet. The last two are a handshake record with an empty body and a header cut to 3 bytes, which
  // must not be read past their end.
  for (const Bytes& record : {Bytes{23, 3, 3, 0, 6, 1, 2, 3, 4, 5, 6}, Bytes{20, 3, 3, 0, 1, 1},
                              Bytes{21, 3, 3, 0, 2, 2, 40}, Bytes{22, 3, 3, 0, 0}, Bytes{22, 3, 3}}) {
    common::RecordBuffer buf(record.begin(), record.end());
    shadow_tls_process_server_record(state, buf);
    EXPECT_EQ(Bytes(buf.begin(), buf.end()), record);
  }
  EXPECT_FALSE(state.hmac_sr);
}

// records: the record lengths (bodies) at the front of `q`.
std::vector<std::size_t> records(const common::ByteQueue& q) {
  std::vector<std::size_t> out;
  auto rest = q.front();
  while (rest.size() >= 5) {
    const std::size_t len = (std::size_t{rest[3]} << 8) | rest[4];
    EXPECT_EQ(rest[0], 23);
    out.push_back(len);
    // The step is limited to what is left, so a header claiming more than the queue holds can't
    // move the span out of range.
    rest = rest.subspan(std::min(rest.size(), 5 + len));
  }
  // Fewer than 5 bytes after the last record can't be a header and end the loop, so they are
  // caught here.
  EXPECT_TRUE(rest.empty());
  return out;
}

TEST(ShadowTlsFraming, Version2) {
  const std::array<std::uint8_t, 8> tag = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    std::size_t first;
    std::vector<std::size_t> lengths;  // empty: refused
  };
  // The tag shares the record with the data, which leaves 65535 - 8 = 65527 bytes of room. One
  // more byte must be refused, while a small write of 3 gives a length of 11.
  const Case cases[] = {
      {"65527 bytes", 65527, {65535}},
      {"65528 bytes", 65528, {}},
      {"3 bytes", 3, {11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::ByteQueue q;
    const Bytes data(c.first, 0x42);
    if (c.lengths.empty()) {
      EXPECT_EQ(message_of([&] { shadow_tls_v2_frame_first(q, tag, data); }),
                "shadow-tls: record payload 65528 + prefix 8 overflows the u16 length field");
      // message_of() gives only the text, so the call is repeated to look at the error's kind.
      try {
        shadow_tls_v2_frame_first(q, tag, data);
      } catch (const IoError& e) {
        EXPECT_EQ(e.kind(), IoErrorKind::InvalidInput);
      }
      // Two refused calls have left the queue empty, so the size is checked before anything is
      // appended and no stray header can reach the wire.
      EXPECT_TRUE(q.empty());
      continue;
    }
    shadow_tls_v2_frame_first(q, tag, data);
    EXPECT_EQ(records(q), c.lengths);
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), q.front().begin() + 5));
  }
  common::ByteQueue later;
  shadow_tls_v2_frame(later, Bytes(40000, 1));
  // Later writes are split and not refused: 40000 bytes give two full records of 16384 and one of
  // 7232.
  EXPECT_EQ(records(later), (std::vector<std::size_t>{16384, 16384, 7232}));
}

TEST(ShadowTlsFraming, Version3ChainsItsTags) {
  ShadowTlsHmac writer(kPassword);
  common::ByteQueue q;
  const Bytes first = test::pattern_bytes(16384, 3);
  shadow_tls_v3_frame(q, writer, first);
  EXPECT_EQ(records(q), std::vector<std::size_t>{16388});
  // front() is a view into the queue, so the record is copied out before the queue is cleared and
  // used again.
  const Bytes one(q.front().begin(), q.front().end());
  q.clear();
  shadow_tls_v3_frame(q, writer, shadow_tls_wire_bytes_of("second"));
  const Bytes two(q.front().begin(), q.front().end());

  // The second tag covers the first record's data and tag.
  const auto want = common::crypto::hmac(common::crypto::HashKind::Sha1, kPassword,
                                         shadow_tls_wire_cat({first, Bytes(one.begin() + 5, one.begin() + 9), shadow_tls_wire_bytes_of("second")}));
  EXPECT_TRUE(std::equal(two.begin() + 5, two.begin() + 9, want.bytes().begin()));

  ShadowTlsHmac reader(kPassword);
  EXPECT_TRUE(shadow_tls_v3_verify(reader, one));
  // Verifying takes in the record's data but not its tag. The reader has to feed those four bytes
  // itself, or the second record, whose tag covers them, would fail.
  reader.update(std::span(one).subspan(5, 4));
  EXPECT_TRUE(shadow_tls_v3_verify(reader, two));

  // Broken copies fail: a flipped data byte, a wrong version, too short.
  struct Case {
    const char* name;
    Bytes record;
  };
  Bytes flipped = one;
  flipped.back() ^= 1;
  Bytes version = one;
  version[2] = 1;
  // Each copy has one defect: its last data byte, its version, or its length. 8 bytes is one less
  // than a header and a tag together.
  for (const Case& c : {Case{"flipped", flipped}, Case{"version", version}, Case{"8 bytes", Bytes(one.begin(), one.begin() + 8)}}) {
    SCOPED_TRACE(c.name);
    // The undamaged record verifies from this same starting state, so a failure can only come from
    // the damage and not from an HMAC advanced by an earlier case.
    ShadowTlsHmac fresh(kPassword);
    EXPECT_FALSE(shadow_tls_v3_verify(fresh, c.record));
  }
}

TEST(ShadowTlsFraming, BogusAlert) {
  common::ByteQueue q;
  common::crypto::SeededRandom rng(5);
  shadow_tls_bogus_alert(q, rng);
  // 5 bytes of header and 26 of body. The size is asserted so that the header can then be read
  // from the queue without running past its end.
  ASSERT_EQ(q.size(), 31u);
  EXPECT_EQ(Bytes(q.front().begin(), q.front().begin() + 5), (Bytes{21, 3, 3, 0, 26}));
}

}  // namespace
}  // namespace vesk::transport
