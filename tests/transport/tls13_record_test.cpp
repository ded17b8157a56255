// Record protection edge cases in both flavours: sizes at the 16-bit limit,
// padding and the inner type, the sequence rule after a failed open, the
// per-record nonce, key update and the sealed KeyUpdate.
#include "transport/tls13_record.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/aead.h>

#include "common/bytes/hex.hpp"
#include "support/hex_bytes.hpp"
#include "transport/tls13_key_schedule.hpp"

namespace vesk::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Together the suites cover both hash lengths (32 and 48 bytes) and both key lengths (16 and 32
// bytes).
constexpr Tls13Suite kTls13RecordSuites[] = {Tls13Suite::Aes128GcmSha256, Tls13Suite::Aes256GcmSha384,
                                  Tls13Suite::Chacha20Poly1305Sha256};

// A traffic secret is as long as the suite's hash. Two calls with the same fill give the same
// secret, which is how the tests set up matching ends.
Bytes secret_for(Tls13Suite suite, std::uint8_t fill = 0x42) { return Bytes(tls13_hash_len(suite), fill); }

// The record needs at least five bytes, which is not checked here, and must outlive the returned
// view.
std::span<const std::uint8_t, kTls13RecordHeaderLen> header_of(const Bytes& record) {
  return std::span<const std::uint8_t, kTls13RecordHeaderLen>(record.data(), kTls13RecordHeaderLen);
}

// The view is mutable because opening may overwrite the ciphertext. Tests that open a record twice
// therefore copy it first.
std::span<std::uint8_t> body_of(Bytes& record) { return std::span(record).subspan(kTls13RecordHeaderLen); }

// raw_seal protects an arbitrary inner plaintext (padding included) with the
// key and IV of `keys` at sequence `seq`, independently of the code under test.
Bytes raw_seal(const Tls13TrafficKeys& keys, std::uint64_t seq, const Bytes& inner) {
  const EVP_AEAD* aead = keys.suite() == Tls13Suite::Aes128GcmSha256   ? EVP_aead_aes_128_gcm()
                         : keys.suite() == Tls13Suite::Aes256GcmSha384 ? EVP_aead_aes_256_gcm()
                                                                       : EVP_aead_chacha20_poly1305();
  bssl::ScopedEVP_AEAD_CTX ctx;
  // The 16 is the tag length. The checks in this helper are EXPECT and not ASSERT, because a fatal
  // assertion cannot be used in a function that returns a value.
  EXPECT_TRUE(EVP_AEAD_CTX_init(ctx.get(), aead, keys.key().data(), keys.key().size(), 16, nullptr));
  std::array<std::uint8_t, 12> nonce;
  std::copy(keys.iv().begin(), keys.iv().end(), nonce.begin());
  // XORs the sequence, big-endian, into the last eight bytes and leaves the first four alone. For
  // seq = 0x0102, nonce[11] is XORed with 0x02 and nonce[10] with 0x01; for seq = 0 the nonce
  // stays the IV.
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
  // The length field counts the tag, and must be final before sealing since the header is
  // authenticated. An inner plaintext of 4 bytes gives 20, or 0x0014.
  const std::size_t len = inner.size() + 16;
  Bytes record = {0x17, 0x03, 0x03, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  // Must come before the seal: growing the vector can move its storage, and the seal takes
  // pointers both to the header and to the space behind it.
  record.resize(5 + len);
  std::size_t out_len = 0;
  EXPECT_TRUE(EVP_AEAD_CTX_seal(ctx.get(), record.data() + 5, &out_len, len, nonce.data(), nonce.size(),
                                inner.data(), inner.size(), record.data(), 5));
  return record;
}

// Both flavours seal the same inputs in step, so their sequence numbers stay equal and their
// records can be compared byte for byte.
TEST(Tls13Record, SealSizesAtTheLimits) {
  for (const auto suite : kTls13RecordSuites) {
    SCOPED_TRACE(static_cast<int>(suite));
    auto keys = tls13_traffic_keys(suite, secret_for(suite));
    auto reality = reality_traffic_keys(suite, secret_for(suite));

    // Empty data: header, type byte and tag.
    auto empty = tls13_seal_record(keys, kTlsApplicationData, {});
    ASSERT_TRUE(empty);
    // With no data there is still the type byte and the tag: 1 + 16 = 17 = 0x11, and 22 bytes with
    // the header.
    EXPECT_EQ(common::hex_lower(std::span(*empty).first(5)), "1703030011");
    EXPECT_EQ(empty->size(), 22u);
    EXPECT_EQ(*reality_seal_record(reality, kTlsApplicationData, {}), *empty);

    // 65518 bytes of data + the type byte = 65519: length field 65535.
    const Bytes largest(65518, 0xab);
    auto big = tls13_seal_record(keys, kTlsApplicationData, largest);
    ASSERT_TRUE(big);
    EXPECT_EQ(common::hex_lower(std::span(*big).first(5)), "170303ffff");
    auto reality_big = reality_seal_record(reality, kTlsApplicationData, largest);
    ASSERT_TRUE(reality_big);
    EXPECT_EQ(*reality_big, *big);  // same secret, same sequence, same bytes

    // One more is refused, and the refused record uses no sequence number.
    const Bytes too_big(65519, 0xab);
    // Two records have been sealed at this point, so the value to be kept is 2.
    const auto seq = keys.sequence();
    auto refused = tls13_seal_record(keys, kTlsApplicationData, too_big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), common::TransportError::Kind::Tls);
    EXPECT_EQ(refused.error().text(), "tls13: record too large");
    // A number lost on a record that is not sent would leave the sender one ahead of its peer, and
    // the next record would fail to open.
    EXPECT_EQ(keys.sequence(), seq);
    auto reality_refused = reality_seal_record(reality, kTlsApplicationData, too_big);
    ASSERT_FALSE(reality_refused);
    // This flavour names the length that did not fit: 65519 + 1 + 16 = 65536.
    EXPECT_EQ(reality_refused.error().text(), "TLS record exceeds u16 length: 65536");
    // The value comes from the other flavour's keys, which is valid because both have sealed the
    // same two records.
    EXPECT_EQ(reality.sequence(), seq);
  }
}

// The type is found by walking back from the end of the inner plaintext over zero bytes. What
// stands before the type is data, and a plaintext with no non-zero byte has no type.
TEST(Tls13Record, OpenInnerTypeAndPadding) {
  struct Case {
    const char* name;
    Bytes inner;  // what the peer sealed (data, type, padding)
    // Empty when the record is expected to open; the type and data below are compared only then.
    std::string tls13_error;
    std::string reality_error;
    std::uint8_t type = 0;
    Bytes data;
  };
  // In the third case the walk skips two zeros, stops at 0x17 and leaves "hi". In the fourth it
  // stops at 0x16 at once, so the zeros before it remain data. The first case has a body of
  // exactly 16 bytes, all tag, which is long enough to be decrypted.
  const Case cases[] = {
      {"tag only", {}, "tls13: missing inner type", "TLS inner plaintext missing type", 0, {}},
      {"zeros only", {0, 0, 0}, "tls13: missing inner type", "TLS inner plaintext missing type", 0, {}},
      {"data, type 23, two zeros", {'h', 'i', 0x17, 0, 0}, "", "", 0x17, {'h', 'i'}},
      {"zero data bytes stay data", {0, 0, 0x16}, "", "", 0x16, {0, 0}},
      {"type alone", {0x15}, "", "", 0x15, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto secret = secret_for(Tls13Suite::Aes128GcmSha256);
    // Supplies only the suite, key and IV. raw_seal is given its sequence number directly, so this
    // object's own counter stays at zero.
    const auto sealer = tls13_traffic_keys(Tls13Suite::Aes128GcmSha256, secret);
    Bytes record = raw_seal(sealer, 0, c.inner);
    // Taken before the first open, which may overwrite the record.
    Bytes copy = record;

    auto keys = tls13_traffic_keys(Tls13Suite::Aes128GcmSha256, secret);
    auto opened = tls13_open_record(keys, header_of(record), body_of(record));
    auto reality = reality_traffic_keys(Tls13Suite::Aes128GcmSha256, secret);
    auto reality_opened = reality_open_record(reality, header_of(copy), body_of(copy));
    if (!c.tls13_error.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text(), c.tls13_error);
      ASSERT_FALSE(reality_opened);
      EXPECT_EQ(reality_opened.error().text(), c.reality_error);
      // Authentication succeeded, so the sequence moved on in both.
      EXPECT_EQ(keys.sequence(), 1u);
      // A refused record has no data to compare.
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->content_type, c.type);
    EXPECT_EQ(Bytes(opened->data.begin(), opened->data.end()), c.data);
    ASSERT_TRUE(reality_opened);
    EXPECT_EQ(Bytes(reality_opened->data.begin(), reality_opened->data.end()), c.data);
  }
}

// A body shorter than the 16-byte tag cannot be a protected record. It is turned away before the
// cipher runs, so neither flavour uses up a sequence number, although they differ when decryption
// itself fails.
TEST(Tls13Record, ShortBodyIsRefusedBeforeDecryption) {
  auto keys = tls13_traffic_keys(Tls13Suite::Aes128GcmSha256, secret_for(Tls13Suite::Aes128GcmSha256));
  auto reality = reality_traffic_keys(Tls13Suite::Aes128GcmSha256, secret_for(Tls13Suite::Aes128GcmSha256));
  // The length field says 15 and the body has 15 bytes, so the header agrees with the body and
  // only the missing tag byte is at fault.
  Bytes record = {0x17, 0x03, 0x03, 0x00, 0x0f};
  record.resize(5 + 15);
  auto opened = tls13_open_record(keys, header_of(record), body_of(record));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "tls13: short ciphertext");
  auto reality_opened = reality_open_record(reality, header_of(record), body_of(record));
  ASSERT_FALSE(reality_opened);
  EXPECT_EQ(reality_opened.error().text(), "TLS ciphertext too short");
  EXPECT_EQ(keys.sequence(), 0u);
  EXPECT_EQ(reality.sequence(), 0u);
}

// A failed open keeps the sequence of Tls13TrafficKeys and uses up one of
// RealityRecordKeys.
TEST(Tls13Record, FailedOpenAndTheSequence) {
  const auto secret = secret_for(Tls13Suite::Chacha20Poly1305Sha256);
  auto sealer = tls13_traffic_keys(Tls13Suite::Chacha20Poly1305Sha256, secret);
  const Bytes data = {1, 2, 3};
  // Sealed at sequence 0, and the next record at sequence 1. Although the data is the same, each
  // opens only at its own number.
  const Bytes first = *tls13_seal_record(sealer, kTlsApplicationData, data);
  const Bytes second = *tls13_seal_record(sealer, kTlsApplicationData, data);
  Bytes tampered = first;
  // The last byte belongs to the tag, so the header and ciphertext stay intact and authentication
  // alone fails.
  tampered.back() ^= 1;

  auto keys = tls13_traffic_keys(Tls13Suite::Chacha20Poly1305Sha256, secret);
  Bytes r = tampered;
  auto failed = tls13_open_record(keys, header_of(r), body_of(r));
  ASSERT_FALSE(failed);
  // Only the prefix is fixed; the rest is the reason reported for the failure.
  EXPECT_TRUE(failed.error().text().starts_with("tls13: open: ")) << failed.error().text();
  // display() puts the error's kind in front of the text. A search limited to position 0 that
  // returns 0 means "starts with".
  EXPECT_EQ(failed.error().display().rfind("tls handshake: tls13: open: ", 0), 0u);
  EXPECT_EQ(keys.sequence(), 0u);
  // The sequence is still 0, so the untampered copy of the same record opens with the same keys.
  r = first;
  EXPECT_TRUE(tls13_open_record(keys, header_of(r), body_of(r)));

  auto reality = reality_traffic_keys(Tls13Suite::Chacha20Poly1305Sha256, secret);
  r = tampered;
  auto reality_failed = reality_open_record(reality, header_of(r), body_of(r));
  ASSERT_FALSE(reality_failed);
  EXPECT_TRUE(reality_failed.error().text().starts_with("TLS record decrypt: ")) << reality_failed.error().text();
  EXPECT_EQ(reality.sequence(), 1u);
  // This flavour has moved on to sequence 1, so the record that fits now is the second one.
  r = second;
  EXPECT_TRUE(reality_open_record(reality, header_of(r), body_of(r)));
}

// Record n is sealed with the IV XOR n in its last eight bytes; the first
// record's nonce is the IV itself.
TEST(Tls13Record, NonceFollowsTheSequence) {
  for (const auto suite : kTls13RecordSuites) {
    SCOPED_TRACE(static_cast<int>(suite));
    auto keys = tls13_traffic_keys(suite, secret_for(suite, 7));
    for (std::uint64_t n = 0; n < 3; ++n) {
      const Bytes data = {static_cast<std::uint8_t>(n), 0xee};
      auto sealed = tls13_seal_record(keys, kTlsApplicationData, data);
      ASSERT_TRUE(sealed);
      // raw_seal gets n explicitly, because the seal above has already moved the counter to n + 1.
      // Its third argument is the inner plaintext as the peer would see it, with the type byte
      // after the data.
      EXPECT_EQ(*sealed, raw_seal(keys, n, {static_cast<std::uint8_t>(n), 0xee, kTlsApplicationData}));
    }
    EXPECT_EQ(keys.sequence(), 3u);
  }
}

// An update replaces the secret with its "traffic upd" expansion, then takes the key and IV from
// the new secret and restarts the sequence.
TEST(Tls13Record, KeyUpdateDerivesTheNextGeneration) {
  for (const auto suite : kTls13RecordSuites) {
    SCOPED_TRACE(static_cast<int>(suite));
    auto keys = tls13_traffic_keys(suite, secret_for(suite));
    // Moves the sequence to 1, so that the return to 0 after the update can be seen.
    ASSERT_TRUE(tls13_seal_record(keys, kTlsApplicationData, Bytes{1}));
    // Computed before the update, since the update replaces the secret this expansion starts from.
    const auto next = tls13_hkdf_expand_label(suite, keys.secret(), "traffic upd", {}, tls13_hash_len(suite));
    const auto expected = tls13_traffic_keys(suite, next);
    tls13_update_traffic_keys(keys);
    EXPECT_EQ(Bytes(keys.secret().begin(), keys.secret().end()), next);
    EXPECT_EQ(Bytes(keys.key().begin(), keys.key().end()), Bytes(expected.key().begin(), expected.key().end()));
    EXPECT_EQ(Bytes(keys.iv().begin(), keys.iv().end()), Bytes(expected.iv().begin(), expected.iv().end()));
    EXPECT_EQ(keys.sequence(), 0u);
    // The re-keyed AEAD seals as a fresh keys record of the new secret does.
    auto fresh = tls13_traffic_keys(suite, next);
    // Equal key() and iv() bytes do not prove that the cipher itself was given the new key.
    // Comparing sealed records does.
    EXPECT_EQ(*tls13_seal_record(keys, kTlsApplicationData, Bytes{9}),
              *tls13_seal_record(fresh, kTlsApplicationData, Bytes{9}));
  }
}

// The KeyUpdate goes out under the old keys; the keys move on afterwards.
TEST(Tls13Record, SealKeyUpdate) {
  const auto suite = Tls13Suite::Aes256GcmSha384;
  auto write = tls13_traffic_keys(suite, secret_for(suite));
  auto peer = tls13_traffic_keys(suite, secret_for(suite));
  // Brings both ends to sequence 1. The KeyUpdate is then not the first record under its keys, and
  // the reset to 0 checked further down has something to reset.
  Bytes data = *tls13_seal_record(write, kTlsApplicationData, Bytes{1});
  ASSERT_TRUE(tls13_open_record(peer, header_of(data), body_of(data)));

  auto record = tls13_seal_key_update(write);
  ASSERT_TRUE(record);
  // The peer has not updated yet, so opening the record shows that it was sealed under the old
  // keys.
  auto opened = tls13_open_record(peer, header_of(*record), body_of(*record));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->content_type, kTlsHandshake);
  // Type 0x18 (KeyUpdate), length 000001 and the body 00, which tells the peer that no update is
  // requested in return.
  EXPECT_EQ(common::hex_lower(opened->data), "1800000100");
  // Sealing also moved the write keys on, so a caller must not update them a second time.
  EXPECT_EQ(write.sequence(), 0u);
  // The receiver updates only after opening the KeyUpdate; doing it earlier would leave it without
  // the keys for that very record.
  tls13_update_traffic_keys(peer);
  EXPECT_EQ(Bytes(write.secret().begin(), write.secret().end()), Bytes(peer.secret().begin(), peer.secret().end()));
}

// Opening into a buffer of the caller's leaves the record as it was.
TEST(Tls13Record, OpenIntoAnotherBuffer) {
  const auto secret = secret_for(Tls13Suite::Aes128GcmSha256);
  auto sealer = tls13_traffic_keys(Tls13Suite::Aes128GcmSha256, secret);
  const Bytes record = *tls13_seal_record(sealer, kTlsApplicationData, Bytes{1, 2, 3});
  const auto body = std::span(record).subspan(5);
  auto keys = tls13_traffic_keys(Tls13Suite::Aes128GcmSha256, secret);
  // The body is 3 + 1 + 16 = 20 bytes, so the output needs 20 - 16 = 4: the type byte is decrypted
  // into the buffer along with the data. A shorter buffer is a caller's mistake and throws instead
  // of returning an error.
  Bytes too_short(3);
  EXPECT_THROW((void)tls13_open_record_into(keys, header_of(record), body, too_short), std::length_error);
  Bytes out(4);
  // The same keys are used again, which works only if the throw above left the sequence at 0.
  auto opened = tls13_open_record_into(keys, header_of(record), body, out);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->content_type, kTlsApplicationData);
  EXPECT_EQ(Bytes(opened->data.begin(), opened->data.end()), (Bytes{1, 2, 3}));
  // The result is a view into the caller's buffer, so the buffer must live as long as the data is
  // used. The view covers three of the four bytes and leaves out the type.
  EXPECT_EQ(opened->data.data(), out.data());
  EXPECT_EQ(keys.sequence(), 1u);
  auto again = tls13_traffic_keys(Tls13Suite::Aes128GcmSha256, secret);
  Bytes copy = record;
  EXPECT_TRUE(tls13_open_record(again, header_of(copy), body_of(copy)));  // the record is intact
}

// Each flavour opens what the other seals. The two directions use separate key objects, as one
// object has a single counter.
TEST(Tls13Record, FlavoursInteroperateInEverySuite) {
  for (const auto suite : kTls13RecordSuites) {
    SCOPED_TRACE(static_cast<int>(suite));
    auto tls13 = tls13_traffic_keys(suite, secret_for(suite, 3));
    auto reality = reality_traffic_keys(suite, secret_for(suite, 3));
    // 16384 bytes is the largest plaintext TLS allows in a record.
    const Bytes data(16384, 0x5a);
    // The second round shows that both counters advance together after a record has passed.
    for (int i = 0; i < 2; ++i) {
      Bytes record = *tls13_seal_record(tls13, kTlsApplicationData, data);
      auto opened = reality_open_record(reality, header_of(record), body_of(record));
      ASSERT_TRUE(opened);
      EXPECT_EQ(Bytes(opened->data.begin(), opened->data.end()), data);
    }
    // New objects are needed here: the pair above has reached sequence 2, while this direction
    // starts again at 0.
    auto back = tls13_traffic_keys(suite, secret_for(suite, 3));
    auto reality_sealer = reality_traffic_keys(suite, secret_for(suite, 3));
    Bytes record = *reality_seal_record(reality_sealer, kTlsAlert, Bytes{1, 0});
    auto opened = tls13_open_record(back, header_of(record), body_of(record));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->content_type, kTlsAlert);
  }
}

// The REALITY flavour keeps its secret and moves to the same next
// generation; its sealed KeyUpdate goes out under the old keys.
TEST(Tls13Record, RealityKeyUpdateMatchesTheTls13Flavour) {
  // Both flavours go through the same steps from the same secret, and equal output after each step
  // shows that their states agree.
  for (const auto suite : kTls13RecordSuites) {
    SCOPED_TRACE(static_cast<int>(suite));
    auto reality = reality_traffic_keys(suite, secret_for(suite, 5));
    auto tls13 = tls13_traffic_keys(suite, secret_for(suite, 5));
    EXPECT_EQ(Bytes(reality.secret().begin(), reality.secret().end()), secret_for(suite, 5));
    // Its counterpart for the other flavour comes further down. Both KeyUpdates are thus sealed at
    // sequence 1, and without either seal the nonces would differ.
    ASSERT_TRUE(reality_seal_record(reality, kTlsApplicationData, Bytes{1}));
    auto answer = reality_seal_key_update(reality);
    ASSERT_TRUE(answer);
    EXPECT_EQ(reality.sequence(), 0u);
    ASSERT_TRUE(tls13_seal_record(tls13, kTlsApplicationData, Bytes{1}));
    // The call on the right also moves the tls13 keys to the next generation, so the secrets
    // compared below are both the updated ones.
    EXPECT_EQ(*answer, *tls13_seal_key_update(tls13));
    EXPECT_EQ(Bytes(reality.secret().begin(), reality.secret().end()),
              Bytes(tls13.secret().begin(), tls13.secret().end()));
    // The first record of the new generation, sealed at sequence 0 on both sides.
    EXPECT_EQ(*reality_seal_record(reality, kTlsApplicationData, Bytes{7}),
              *tls13_seal_record(tls13, kTlsApplicationData, Bytes{7}));
    // Updates a second time, now without sending a KeyUpdate. Both counters stand at 1 here, so
    // the equal records that follow also depend on both being reset.
    reality_update_traffic_keys(reality);
    tls13_update_traffic_keys(tls13);
    EXPECT_EQ(*reality_seal_record(reality, kTlsHandshake, Bytes{8}), *tls13_seal_record(tls13, kTlsHandshake, Bytes{8}));
  }
}

}  // namespace
}  // namespace vesk::transport
