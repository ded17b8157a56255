// The key schedule against RFC 8448 section 3, "Simple 1-RTT Handshake"
// (TLS_AES_128_GCM_SHA256): every secret, key and IV the handshake and the
// first application keys need, the Finished verify data of both sides, and
// the server's encrypted handshake flight opened to its plaintext.
#include "transport/tls13_key_schedule.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes/hex.hpp"
#include "support/hex_bytes.hpp"

namespace vesk::transport {
namespace {

using test::from_hex;

// Both sides of a comparison become strings, so a mismatch prints as readable hex. The expected
// literals must therefore be lowercase and without separators.
std::string hex(std::span<const std::uint8_t> bytes) { return common::hex_lower(bytes); }

// Decodes each part and appends it in the order given. The transcript hash runs over the messages
// back to back with nothing between them, so callers must list the parts in handshake order; a
// swapped pair changes every secret derived from the result. No parts give an empty vector.
std::vector<std::uint8_t> tls13_key_schedule_concat(std::initializer_list<std::string_view> parts) {
  std::vector<std::uint8_t> out;
  for (const auto p : parts) {
    // The decoded bytes need a name, because begin() and end() must come from the same container;
    // two from_hex calls would give iterators into different temporaries.
    const auto b = from_hex(p);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// The handshake messages of the RFC's trace, headers included.
// 196 bytes
constexpr std::string_view kClientHello =
    "010000c00303cb34ecb1e78163ba1c38c6dacb196a6dffa21a8d9912ec18a2ef"
    "6283024dece7000006130113031302010000910000000b000900000673657276"
    "6572ff01000100000a00140012001d0017001800190100010101020103010400"
    "230000003300260024001d002099381de560e4bd43d23d8e435a7dbafeb3c06e"
    "51c13cae4d5413691e529aaf2c002b0003020304000d0020001e040305030603"
    "020308040805080604010501060102010402050206020202002d00020101001c"
    "00024001";

// 90 bytes
constexpr std::string_view kServerHello =
    "020000560303a6af06a4121860dc5e6e60249cd34c95930c8ac5cb1434dac155"
    "772ed3e2692800130100002e00330024001d0020c9828876112095fe66762bdb"
    "f7c672e156d6cc253b833df1dd69b1b04e751f0f002b00020304";

// 40 bytes
constexpr std::string_view kEncryptedExtensions =
    "080000240022000a00140012001d00170018001901000101010201030104001c"
    "0002400100000000";

// 445 bytes
constexpr std::string_view kTls13KeyScheduleCertificate =
    "0b0001b9000001b50001b0308201ac30820115a003020102020102300d06092a"
    "864886f70d01010b0500300e310c300a06035504031303727361301e170d3136"
    "303733303031323335395a170d3236303733303031323335395a300e310c300a"
    "0603550403130372736130819f300d06092a864886f70d010101050003818d00"
    "30818902818100b4bb498f8279303d980836399b36c6988c0c68de55e1bdb826"
    "d3901a2461eafd2de49a91d015abbc9a95137ace6c1af19eaa6af98c7ced4312"
    "0998e187a80ee0ccb0524b1b018c3e0b63264d449a6d38e22a5fda4308467480"
    "30530ef0461c8ca9d9efbfae8ea6d1d03e2bd193eff0ab9a8002c47428a6d35a"
    "8d88d79f7f1e3f0203010001a31a301830090603551d1304023000300b060355"
    "1d0f0404030205a0300d06092a864886f70d01010b05000381810085aad2a0e5"
    "b9276b908c65f73a7267170618a54c5f8a7b337d2df7a594365417f2eae8f8a5"
    "8c8f8172f9319cf36b7fd6c55b80f21a03015156726096fd335e5e67f2dbf102"
    "702e608ccae6bec1fc63a42a99be5c3eb7107c3c54e9b9eb2bd5203b1c3b84e0"
    "a8b2f759409ba3eac9d91d402dcc0cc8f8961229ac9187b42b4de10000";

// 136 bytes
constexpr std::string_view kCertificateVerify =
    "0f000084080400805a747c5d88fa9bd2e55ab085a61015b7211f824cd484145a"
    "b3ff52f1fda8477b0b7abc90db78e2d33a5c141a078653fa6bef780c5ea248ee"
    "aaa785c4f394cab6d30bbe8d4859ee511f602957b15411ac027671459e46445c"
    "9ea58c181e818e95b8c3fb0bf3278409d3be152a3da5043e063dda65cdf5aea2"
    "0d53dfacd42f74f3";

// 36 bytes
constexpr std::string_view kServerFinished =
    "140000209b9b141d906337fbd2cbdce71df4deda4ab42c309572cb7fffee5454"
    "b78f0718";

// 679 bytes
constexpr std::string_view kServerHandshakeRecord =
    "17030302a2d1ff334a56f5bff6594a07cc87b580233f500f45e489e7f33af35e"
    "df7869fcf40aa40aa2b8ea73f848a7ca07612ef9f945cb960b4068905123ea78"
    "b111b429ba9191cd05d2a389280f526134aadc7fc78c4b729df828b5ecf7b13b"
    "d9aefb0e57f271585b8ea9bb355c7c79020716cfb9b1183ef3ab20e37d57a6b9"
    "d7477609aee6e122a4cf51427325250c7d0e509289444c9b3a648f1d71035d2e"
    "d65b0e3cdd0cbae8bf2d0b227812cbb360987255cc744110c453baa4fcd61092"
    "8d809810e4b7ed1a8fd991f06aa6248204797e36a6a73b70a2559c09ead68694"
    "5ba246ab66e5edd8044b4c6de3fcf2a89441ac66272fd8fb330ef8190579b368"
    "4596c960bd596eea520a56a8d650f563aad27409960dca63d3e688611ea5e22f"
    "4415cf9538d51a200c27034272968a264ed6540c84838d89f72c24461aad6d26"
    "f59ecaba9acbbb317b66d902f4f292a36ac1b639c637ce343117b65962224531"
    "7b49eeda0c6258f100d7d961ffb138647e92ea330faeea6dfa31c7a84dc3bd7e"
    "1b7a6c7178af36879018e3f252107f243d243dc7339d5684c8b0378bf30244da"
    "8c87c843f5e56eb4c5e8280a2b48052cf93b16499a66db7cca71e4599426f7d4"
    "61e66f99882bd89fc50800becca62d6c74116dbd2972fda1fa80f85df881edbe"
    "5a37668936b335583b599186dc5c6918a396fa48a181d6b6fa4f9d62d513afbb"
    "992f2b992f67f8afe67f76913fa388cb5630c8ca01e0c65d11c66a1e2ac4c859"
    "77b7c7a6999bbf10dc35ae69f5515614636c0b9b68c19ed2e31c0b3b66763038"
    "ebba42f3b38edc0399f3a9f23faa63978c317fc9fa66a73f60f0504de93b5b84"
    "5e275592c12335ee340bbc4fddd502784016e4b3be7ef04dda49f4b440a30cb5"
    "d2af939828fd4ae3794e44f94df5a631ede42c1719bfdabf0253fe5175be898e"
    "750edc53370d2b";

// The x25519 shared secret of the RFC's two key shares.
constexpr std::string_view kSharedSecret = "8bd9d4e44b70e354a3942f8208004029a4efab25ea5b33ea3e6e0fd2087652f8";

// Follows the schedule downwards: the shared secret and the first two messages give the handshake
// secrets, and the master secret with the longer transcript gives the application secrets. Each
// stage is checked before the next one uses it, so the first failing line points at the stage that
// went wrong.
TEST(Tls13KeySchedule, Rfc8448HandshakeSecretsAndKeys) {
  constexpr auto suite = Tls13Suite::Aes128GcmSha256;
  // The handshake secrets bind only ClientHello and ServerHello, 196 + 90 = 286 bytes. The
  // messages keep their four-byte handshake headers but carry no record headers, which are not
  // part of a TLS 1.3 transcript.
  const auto hs = tls13_derive_handshake_secrets(suite, from_hex(kSharedSecret), tls13_key_schedule_concat({kClientHello, kServerHello}));
  // The client and server secrets come from the same input secret and the same transcript hash.
  // Only the label differs, so two swapped labels would show up as two swapped values here.
  EXPECT_EQ(hex(hs.client_handshake_traffic_secret.bytes()),
            "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  EXPECT_EQ(hex(hs.server_handshake_traffic_secret.bytes()),
            "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
  // The master secret does not depend on the transcript, which is why it can be returned together
  // with the handshake secrets, before the server's Finished is known.
  EXPECT_EQ(hex(hs.master_secret.bytes()), "18db1a5f662e4b5596f1c8aa5c2255d93cab033c884b66108ec42da368962069");
  // AES-128-GCM takes a 16-byte key and a 12-byte IV, so the literals have 32 and 24 hex digits.
  EXPECT_EQ(hex(hs.client_handshake_keys.key()), "dbfaa693d1762c5b666af5d950258d01");
  EXPECT_EQ(hex(hs.client_handshake_keys.iv()), "5bd3c71b836e0b76bb73265f");
  EXPECT_EQ(hex(hs.server_handshake_keys.key()), "3fce516009c21727d0f2e4e86ee403bc");
  EXPECT_EQ(hex(hs.server_handshake_keys.iv()), "5d313eb2671276ee13000b30");
  // Fresh keys must start at zero, since the sequence number enters the nonce and the peer counts
  // its records from zero too.
  EXPECT_EQ(hs.client_handshake_keys.sequence(), 0u);
  // The keys keep the traffic secret they were expanded from, because a later key update derives
  // the next secret from it.
  EXPECT_EQ(hex(hs.client_handshake_keys.secret()), hex(hs.client_handshake_traffic_secret.bytes()));

  // Application traffic: the transcript runs through the server Finished.
  const auto th = tls13_hash(suite, tls13_key_schedule_concat({kClientHello, kServerHello, kEncryptedExtensions, kTls13KeyScheduleCertificate,
                                            kCertificateVerify, kServerFinished}));
  // The six messages make 196 + 90 + 40 + 445 + 136 + 36 = 943 bytes. Checking their hash first
  // separates a wrong transcript from a wrong derivation in the lines below.
  EXPECT_EQ(hex(th.bytes()), "9608102a0f1ccc6db6250b7b7e417b1a000eaada3daae4777a7686c9ff83df13");
  // tls13_derive_secret takes the transcript hash, not the messages. Passing the raw transcript
  // would hash nothing and give another secret.
  const auto client_ap = tls13_derive_secret(suite, hs.master_secret.bytes(), "c ap traffic", th.bytes());
  const auto server_ap = tls13_derive_secret(suite, hs.master_secret.bytes(), "s ap traffic", th.bytes());
  EXPECT_EQ(hex(client_ap.bytes()), "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5");
  EXPECT_EQ(hex(server_ap.bytes()), "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643");
  // The same expansion that made the handshake keys is applied to the application secrets; only
  // the secret going in has changed.
  const auto client_keys = tls13_traffic_keys(suite, client_ap.bytes());
  const auto server_keys = tls13_traffic_keys(suite, server_ap.bytes());
  EXPECT_EQ(hex(client_keys.key()), "17422dda596ed5d9acd890e3c63f5051");
  EXPECT_EQ(hex(client_keys.iv()), "5b78923dee08579033e523d9");
  EXPECT_EQ(hex(server_keys.key()), "9f02283b6c9c07efc26bb9f2ac92e356");
  EXPECT_EQ(hex(server_keys.iv()), "cf782b88dd83549aadf1e984");

  // The pieces on their own: the HKDF-Expand-Label info layout is what the
  // RFC prints as "info" for the "derived" step.
  const auto empty_hash = tls13_hash(suite, {});
  // The SHA-256 of no input. The "derived" steps between two extracts use it as their context in
  // place of a transcript hash.
  EXPECT_EQ(hex(empty_hash.bytes()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The extract output from before the shared secret enters the schedule, given as a literal so
  // that this step is tested apart from the derivation above. The "derived" value computed from it
  // is the salt of the next extract.
  const auto early = from_hex("33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
  EXPECT_EQ(hex(tls13_derive_secret(suite, early, "derived", empty_hash.bytes()).bytes()),
            "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
  // The key of the server's Finished MAC. It has an empty context where the traffic secrets have a
  // transcript hash, so it goes through the expand function directly. The length of 32 is the
  // SHA-256 output size.
  EXPECT_EQ(hex(tls13_hkdf_expand_label(suite, hs.server_handshake_traffic_secret.bytes(), "finished", {}, 32)),
            "008d3b66f816ea559f96b537e885c31fc068bf492c652f01f288a1d8cdc19fc8");
}

// Verify data is an HMAC over the transcript hash, keyed with the "finished" expansion of the
// sender's own traffic secret. reality_finished_verify_data receives the raw messages here, unlike
// tls13_derive_secret, which is given a finished hash.
TEST(Tls13KeySchedule, Rfc8448FinishedVerifyData) {
  constexpr auto suite = Tls13Suite::Aes128GcmSha256;
  // These are the two secrets the previous test derives, written out so that a fault in the
  // derivation does not also fail this test.
  const auto server_hs = from_hex("b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
  const auto client_hs = from_hex("b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  const auto server_transcript =
      tls13_key_schedule_concat({kClientHello, kServerHello, kEncryptedExtensions, kTls13KeyScheduleCertificate, kCertificateVerify});
  // The expected bytes are the body of kServerFinished, which follows its header 14000020 (type
  // 20, length 32).
  EXPECT_EQ(hex(reality_finished_verify_data(suite, server_hs, server_transcript).bytes()),
            "9b9b141d906337fbd2cbdce71df4deda4ab42c309572cb7fffee5454b78f0718");
  // The client's MAC also covers the server's Finished, while the server's own stops at
  // CertificateVerify because a MAC cannot cover itself. Leaving out the last message would give a
  // value the server rejects.
  const auto client_transcript = tls13_key_schedule_concat({kClientHello, kServerHello, kEncryptedExtensions, kTls13KeyScheduleCertificate,
                                         kCertificateVerify, kServerFinished});
  EXPECT_EQ(hex(reality_finished_verify_data(suite, client_hs, client_transcript).bytes()),
            "a8ec436d677634ae525ac1fcebe11a039ec17694fac6e98527b642f2edd5ce61");
}

// The server's encrypted flight (EncryptedExtensions to Finished) opens to
// the RFC's plaintext under the server handshake keys, in both flavours.
TEST(Tls13KeySchedule, Rfc8448ServerHandshakeRecordOpens) {
  constexpr auto suite = Tls13Suite::Aes128GcmSha256;
  const auto server_hs = from_hex("b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
  // One record carries all four messages back to back, 40 + 445 + 136 + 36 = 657 bytes.
  const auto plaintext = tls13_key_schedule_concat({kEncryptedExtensions, kTls13KeyScheduleCertificate, kCertificateVerify, kServerFinished});

  auto record = from_hex(kServerHandshakeRecord);
  // The size is asserted before the header is taken, as a fixed-extent span built from a pointer
  // does not check that the bytes exist. It adds up as 5 header bytes, 657 of plaintext, 1 type
  // byte and a 16-byte tag.
  ASSERT_EQ(record.size(), 679u);
  auto keys = tls13_traffic_keys(suite, server_hs);
  // The header is more than framing: TLS 1.3 authenticates these five bytes as associated data, so
  // they must be passed exactly as received.
  const std::span<const std::uint8_t, kTls13RecordHeaderLen> header(record.data(), kTls13RecordHeaderLen);
  auto opened = tls13_open_record(keys, header, std::span(record).subspan(kTls13RecordHeaderLen));
  ASSERT_TRUE(opened) << opened.error().display();
  // The outer header says application data (0x17) for any protected record. The real type is the
  // last non-zero byte of the decrypted plaintext.
  EXPECT_EQ(opened->content_type, kTlsHandshake);
  EXPECT_EQ(std::vector<std::uint8_t>(opened->data.begin(), opened->data.end()), plaintext);
  // One successful open uses up one sequence number.
  EXPECT_EQ(keys.sequence(), 1u);

  // Decoded anew, because the first open was handed a mutable view of its record and the bytes
  // there can no longer be relied on as ciphertext.
  auto again = from_hex(kServerHandshakeRecord);
  auto reality = reality_traffic_keys(suite, server_hs);
  auto reality_opened = reality_open_record(
      reality, std::span<const std::uint8_t, kTls13RecordHeaderLen>(again.data(), kTls13RecordHeaderLen),
      std::span(again).subspan(kTls13RecordHeaderLen));
  ASSERT_TRUE(reality_opened) << reality_opened.error().display();
  EXPECT_EQ(std::vector<std::uint8_t>(reality_opened->data.begin(), reality_opened->data.end()), plaintext);

  // Sealing the plaintext again gives the RFC's record byte for byte.
  auto sealer = tls13_traffic_keys(suite, server_hs);
  // Sealing is deterministic for a given key, nonce, header and plaintext, so equality can be
  // asked for. It needs a fresh key object at sequence 0 and no padding: 657 + 1 + 16 = 674, the
  // 0x02a2 in the record's length field.
  auto sealed = tls13_seal_record(sealer, kTlsHandshake, plaintext);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, from_hex(kServerHandshakeRecord));
}

}  // namespace
}  // namespace vesk::transport
