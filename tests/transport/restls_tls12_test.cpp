// The restls building blocks against other implementations and their own
// rules: tls12_prf against openssl's TLS1-PRF, K and the tagged-record MAC
// and mask against b3sum, the session ids, the TLS 1.2 ClientHello, GCM
// records, the server-flight order and parsing, the post-flight checks, and
// the start checks of the handshake.
#include <algorithm>
#include <functional>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "common/bytes/byte_reader.hpp"
#include "common/bytes/hex.hpp"
#include "common/crypto/blake3.hpp"
#include "support/async_test.hpp"
#include "support/hex_bytes.hpp"
#include "support/netns.hpp"
#include "support/stream_pipe.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_fixtures.hpp"
#include "tls13_test_signer.hpp"
#include "transport/restls_connection.hpp"
#include "transport/restls_handshake.hpp"
#include "transport/restls_tls12.hpp"
#include "transport/restls_wire.hpp"
#include "transport/tls13_server_flight.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using common::hex_lower;

Bytes restls_tls12_bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (const auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// TLS1-PRF has no parameter for a label, so callers put the label in front of the seed, which is
// how the TLS 1.2 PRF uses it too. A failed command is reported through EXPECT with its stderr,
// and the comparison in the caller then fails as well.
Bytes openssl_prf(const char* digest, const Bytes& secret, const Bytes& seed, std::size_t len) {
  const auto run = test::run_captured({"openssl", "kdf", "-keylen", std::to_string(len), "-kdfopt",
                                       std::string("digest:") + digest, "-kdfopt", "hexsecret:" + hex_lower(secret),
                                       "-kdfopt", "hexseed:" + hex_lower(seed), "TLS1-PRF"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::string hex = run.out;
  // openssl prints the output as hex pairs joined by colons with a newline at the end; both have
  // to go before from_hex sees it.
  std::erase_if(hex, [](char c) { return c == ':' || c == '\n'; });
  return test::from_hex(hex);
}

// b3sum_keyed: BLAKE3 keyed with `key` over `data`, from b3sum.
Bytes b3sum_keyed(const RestlsKey& key, const Bytes& data) {
  test::TempDir dir("vesk-restls-b3");
  const auto file = dir.path() / "in";
  // The stream is a temporary, so it is flushed and closed at the end of this statement. b3sum
  // must not start before that, or it could read a short file.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // With --keyed, b3sum reads the 32-byte key from standard input, which is why the data has to
  // reach it through a file.
  const auto run = test::run_captured({"b3sum", "--keyed", "--no-names", file.string()},
                                      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  EXPECT_EQ(run.status, 0) << run.err;
  // The default output is 32 bytes, so 64 hex digits; cutting there drops the newline.
  return test::from_hex(run.out.substr(0, 64));
}

TEST(RestlsTls12, PrfMatchesOpenssl) {
  struct Case {
    Tls12PrfHash hash;
    const char* digest;
    std::string_view label;
    std::size_t secret_len, seed_len, out_len;
  };
  // The lengths follow real TLS uses, such as 40 = 2 * 16 + 2 * 4 for AES-128-GCM keys and IVs and
  // 72 = 2 * 32 + 2 * 4 for AES-256-GCM. The case with 100 bytes takes four SHA-256 blocks, the
  // last cut to 4 bytes, and its empty seed leaves the label as the whole PRF seed.
  const Case cases[] = {
      {Tls12PrfHash::Sha256, "SHA256", "master secret", 32, 64, 48},
      {Tls12PrfHash::Sha256, "SHA256", "key expansion", 48, 64, 40},
      {Tls12PrfHash::Sha256, "SHA256", "client finished", 48, 32, 12},
      {Tls12PrfHash::Sha256, "SHA256", "x", 1, 0, 100},
      {Tls12PrfHash::Sha384, "SHA384", "extended master secret", 48, 48, 48},
      {Tls12PrfHash::Sha384, "SHA384", "key expansion", 48, 64, 72},
      {Tls12PrfHash::Sha384, "SHA384", "server finished", 48, 48, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.digest) + " " + std::string(c.label));
    const Bytes secret = test::pattern_bytes(c.secret_len, 1);
    const Bytes seed = test::pattern_bytes(c.seed_len, 2);
    const Bytes got = tls12_prf(c.hash, secret, c.label, seed, c.out_len);
    EXPECT_EQ(hex_lower(got), hex_lower(openssl_prf(c.digest, secret, concat({restls_tls12_bytes_of(c.label), seed}), c.out_len)));
  }
}

TEST(RestlsWire, KeyDerivationMatchesB3sum) {
  // The traffic key is BLAKE3 in key-derivation mode, with a fixed context string and the password
  // as key material. The empty password is a case of its own: it must yield a key like the others,
  // not an error.
  for (const std::string_view password : {"", "pw", "a longer restls password with spaces"}) {
    const auto run = test::run_captured({"b3sum", "--derive-key", "restls-traffic-key", "--no-names"}, password);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(hex_lower(restls_derive_key(restls_tls12_bytes_of(password))), run.out.substr(0, 64)) << password;
  }
}

// A sealed record's MAC and masked fields, recomputed from the layout with
// b3sum: H = keyed BLAKE3 over server random, label, counter, parts.
TEST(RestlsWire, TaggedRecordFieldsMatchB3sum) {
  RestlsKeys keys;
  keys.key = restls_derive_key(restls_tls12_bytes_of("golden"));
  for (std::size_t i = 0; i < keys.server_random.size(); ++i) keys.server_random[i] = static_cast<std::uint8_t>(i);
  // These are 57 bytes. The mask is drawn from the first 32 bytes after the tagged header, so here
  // that sample is data throughout and does not reach the 7 bytes of padding.
  const Bytes data = restls_tls12_bytes_of("golden tagged record data that runs past thirty-two bytes");
  const Bytes prefix = {0x17, 3, 3, 0, 3, 9, 9, 9};
  struct Case {
    const char* name;
    RestlsDirection direction;
    bool nonce;
    std::string_view label;
    Bytes mac_prefix;
  };
  const Case cases[] = {
      {"TLS 1.3 client, first record", RestlsDirection::ClientToServer, false, "client-to-server", prefix},
      {"TLS 1.3 server", RestlsDirection::ServerToClient, false, "server-to-client", {}},
      {"TLS 1.2 client", RestlsDirection::ClientToServer, true, "client-to-server", {}},
      {"TLS 1.2 server with nonce", RestlsDirection::ServerToClient, true, "server-to-client", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // h is where the tagged header starts: after the 5-byte record header and, with an explicit
    // nonce, 8 bytes more.
    const std::size_t h = c.nonce ? 13 : 5;
    const std::uint64_t counter = 0x0102030405060708;
    // The first number is the record's length without its 5-byte header. With 57 data bytes and 7
    // of padding it is 0 + 12 + 57 + 7 = 76 without a nonce and 84 with one, so the whole records
    // are 81 and 89 bytes. The 12 is an 8-byte MAC and 4 masked bytes.
    const RecordPlan plan{h - 5 + 12 + data.size() + 7, data.size(), 7, true, 3};
    const Bytes record = restls_seal_record(keys, c.direction, plan, counter, data, c.nonce, c.mac_prefix);
    ASSERT_EQ(record.size(), h + 12 + data.size() + 7);
    // The counter goes into the hash as 8 big-endian bytes. Its bytes all differ, so a wrong byte
    // order cannot pass unnoticed.
    const Bytes head = concat({keys.server_random, restls_tls12_bytes_of(c.label), Bytes{1, 2, 3, 4, 5, 6, 7, 8}});
    const auto r = std::span<const std::uint8_t>(record);
    // The MAC covers the whole record except its own 8 bytes, and it covers the four header fields
    // in their masked form. A sealer therefore has to mask first and compute the MAC afterwards.
    // An opener can check the MAC before it unmasks anything.
    const Bytes mac = b3sum_keyed(keys.key, concat({head, c.mac_prefix, r.first(h), r.subspan(h + 8)}));
    EXPECT_EQ(hex_lower(r.subspan(h, 8)), hex_lower(std::span(mac).first(8)));
    // The mask is hashed from the same head but leaves out the MAC prefix; it depends on the 32
    // bytes that follow the tagged header.
    const Bytes mask = b3sum_keyed(keys.key, concat({head, r.subspan(h + 12, 32)}));
    // Unmasked, the four bytes are the data length in big-endian order (0, 57), then 1 for the
    // plan's true flag, then its count of 3.
    EXPECT_EQ(record[h + 8] ^ mask[0], 0);
    EXPECT_EQ(record[h + 9] ^ mask[1], data.size());
    EXPECT_EQ(record[h + 10] ^ mask[2], 1);
    EXPECT_EQ(record[h + 11] ^ mask[3], 3);
    if (c.nonce) {
      // The explicit nonce is the counter plus one, so 0x...08 goes out as 0x...09. Tagged records
      // counted from 0 thus start at nonce 1 and leave nonce 0 to the server Finished, which is
      // sealed before them.
      EXPECT_EQ(hex_lower(r.subspan(5, 8)), "0102030405060709");
    }
    EXPECT_TRUE(std::equal(data.begin(), data.end(), record.begin() + static_cast<std::ptrdiff_t>(h + 12)));
    // The opener takes it back only in its direction, counter and prefix.
    auto opened = restls_open_tagged(keys, c.direction, counter, c.nonce, c.mac_prefix, record);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened->data.begin(), opened->data.end()), data);
    EXPECT_EQ(opened->count, 3);
    // Counter and direction label are both hashed into the MAC, so a record replayed at another
    // position or reflected to its sender does not open.
    EXPECT_FALSE(restls_open_tagged(keys, c.direction, counter + 1, c.nonce, c.mac_prefix, record));
    const auto other = c.direction == RestlsDirection::ClientToServer ? RestlsDirection::ServerToClient
                                                                      : RestlsDirection::ClientToServer;
    EXPECT_FALSE(restls_open_tagged(keys, other, counter, c.nonce, c.mac_prefix, record));
  }
}

TEST(RestlsWire, SessionIds) {
  const RestlsKey key = restls_derive_key(restls_tls12_bytes_of("id"));
  std::vector<Tls13KeyShare> shares;
  for (const std::uint16_t g : {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1}) shares.push_back(*tls13_new_key_share(g));
  const auto a = restls_tls13_session_id(key, shares, common::crypto::system_random());
  const auto b = restls_tls13_session_id(key, shares, common::crypto::system_random());
  // The first 16 bytes depend on the key and the key shares alone, so two calls agree on them. The
  // last 16 come from the random source and differ between calls.
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 16, b.begin()));
  EXPECT_FALSE(std::equal(a.begin() + 16, a.end(), b.begin() + 16));
  auto whole = common::crypto::Blake3::keyed(key);
  // The first half is one keyed hash over the shares in order, each public key preceded by its
  // group number in two big-endian bytes: 29 for X25519, 23 for P-256 and 24 for P-384. Swapping
  // two shares or dropping a group number changes it.
  whole.update(Bytes{0, 29});
  whole.update(shares[0].public_key);
  whole.update(Bytes{0, 23});
  whole.update(shares[1].public_key);
  whole.update(Bytes{0, 24});
  whole.update(shares[2].public_key);
  Bytes want(16);
  whole.finalize(want);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), a.begin()));

  const auto c = restls_tls12_session_id(key, shares);
  EXPECT_EQ(c, restls_tls12_session_id(key, shares));
  std::size_t at = 0;
  // The TLS 1.2 id has no random part. It joins one keyed hash per share, over the public key
  // without its group number, cut to 11, 11 and 10 bytes: offsets 0, 11 and 22, which together
  // fill the 32 bytes of a session id.
  for (std::size_t i = 0; i < 3; ++i) {
    auto h = common::crypto::Blake3::keyed(key);
    h.update(shares[i].public_key);
    const std::size_t n = i == 2 ? 10 : 11;
    Bytes piece(n);
    h.finalize(piece);
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), c.begin() + static_cast<std::ptrdiff_t>(at))) << i;
    at += n;
  }
}

TEST(RestlsTls12, ClientHelloOffersTheFixedSet) {
  Tls13Random random{};
  Tls13SessionId id{};
  id.fill(7);
  const auto hello = tls12_build_client_hello("cover.example", random, id);
  ASSERT_TRUE(hello);
  common::ByteReader r(*hello);
  std::uint8_t type = 0;
  common::ByteReader body, sid, suites, compression, extensions;
  std::uint16_t version = 0;
  std::span<const std::uint8_t> rnd;
  // The empty() checks matter as much as the reads: they show that the handshake length and the
  // inner lengths account for all the bytes, with nothing trailing.
  ASSERT_TRUE(r.read_u8(type) && r.read_u24_prefixed(body) && r.empty());
  ASSERT_TRUE(body.read_u16(version) && body.read_bytes(32, rnd) && body.read_u8_prefixed(sid) &&
              body.read_u16_prefixed(suites) && body.read_u8_prefixed(compression) &&
              body.read_u16_prefixed(extensions) && body.empty());
  EXPECT_EQ(type, 1);
  EXPECT_EQ(version, 0x0303);
  EXPECT_EQ(hex_lower(sid.rest()), hex_lower(id));
  // In order, these are ECDHE with AES-128-GCM for RSA and ECDSA, then with AES-256-GCM for RSA
  // and ECDSA. tls12_check_flight refuses a suite such as 0xC013, which is not in this list.
  EXPECT_EQ(hex_lower(suites.rest()), "c02fc02bc030c02c");
  EXPECT_EQ(hex_lower(compression.rest()), "00");
  std::vector<std::uint16_t> types;
  std::vector<std::string> datas;
  while (!extensions.empty()) {
    std::uint16_t t = 0;
    common::ByteReader d;
    ASSERT_TRUE(extensions.read_u16(t) && extensions.read_u16_prefixed(d));
    types.push_back(t);
    datas.push_back(hex_lower(d.rest()));
  }
  // The wire order is part of the expectation, and the indexes into datas below rely on it:
  // datas[1] is type 5, datas[4] type 13, datas[6] type 16.
  EXPECT_EQ(types, (std::vector<std::uint16_t>{0, 5, 10, 11, 13, 65281, 16, 18, 35, 23}));
  EXPECT_EQ(datas[1], "0100000000");
  EXPECT_EQ(datas[2], "0006001d00170018");
  EXPECT_EQ(datas[3], "0100");
  // 0x0010 is the list length: 16 bytes for eight signature schemes. 0x0201 is not among them,
  // which the check for an unoffered scheme further down relies on.
  EXPECT_EQ(datas[4], "001004030804040105030805050108070806");
  EXPECT_EQ(datas[5], "00");
  // The ALPN list is 12 bytes long: 1 + 2 for "h2" and 1 + 8 for "http/1.1".
  EXPECT_EQ(datas[6], "000c02683208687474702f312e31");
  EXPECT_EQ(datas[7] + datas[8] + datas[9], "");
}

TEST(RestlsTls12, GcmRecords) {
  const Bytes key(32, 0x42);
  const std::array<std::uint8_t, 4> iv = {9, 8, 7, 6};
  // Two key sets are made from the same key and IV because each holds its own sequence and nonce
  // counter. Sealing with one must not move the state the other opens with.
  auto sealer = tls12_record_keys(Tls12Suite::EcdheEcdsaAes256GcmSha384, key, iv);
  auto opener = tls12_record_keys(Tls12Suite::EcdheEcdsaAes256GcmSha384, key, iv);
  const auto first = *tls12_seal_record(sealer, 23, restls_tls12_bytes_of("first"));
  const auto second = *tls12_seal_record(sealer, 22, restls_tls12_bytes_of("second"));
  // The length 0x1d is 29: 8 bytes of explicit nonce, 5 of data and a 16-byte GCM tag. "second" is
  // one byte longer, hence 0x1e. The nonce counts up from zero.
  EXPECT_EQ(hex_lower(std::span(first).first(13)), "170303001d0000000000000000");
  EXPECT_EQ(hex_lower(std::span(second).first(13)), "160303001e0000000000000001");
  EXPECT_EQ(sealer.sequence, 2u);
  EXPECT_EQ(sealer.nonce_counter, 2u);

  // Out of order: the sequence in the additional data does not match, and
  // a failed open keeps the sequence where it was.
  auto out_of_order = tls12_open_record(opener, second);
  ASSERT_FALSE(out_of_order);
  EXPECT_TRUE(out_of_order.error().text().starts_with("restls12 open: "));
  EXPECT_EQ(opener.sequence, 0u);
  EXPECT_EQ(*tls12_open_record(opener, first), restls_tls12_bytes_of("first"));
  EXPECT_EQ(*tls12_open_record(opener, second), restls_tls12_bytes_of("second"));
  EXPECT_EQ(opener.sequence, 2u);

  // The smallest record that can hold a header, a nonce and a tag is 5 + 8 + 16 = 29 bytes, so 28
  // is one short.
  EXPECT_EQ(tls12_open_record(opener, Bytes(28, 0)).error().text(), "restls12: short record");
  Bytes bad_len = first;
  // The header now claims 30 bytes while 29 follow, which has to be refused on the lengths, ahead
  // of any decryption error.
  bad_len[4] += 1;
  EXPECT_EQ(tls12_open_record(opener, bad_len).error().text(), "restls12: record length mismatch");
  // The record length field is two bytes wide, so 65536 is the first size it cannot express.
  EXPECT_EQ(tls12_plain_record(Bytes(65536, 0), 0x0303).error().text(), "restls12: record too large");
  EXPECT_EQ(hex_lower(*tls12_plain_record(Bytes{1, 2}, 0x0301)), "16030100020102");
}

// Flight messages.
Bytes msg(std::uint8_t type, const Bytes& body) {
  // A handshake header is the type and a 24-bit big-endian length that does not count the 4 header
  // bytes.
  Bytes out = {type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
               static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
Bytes server_hello(std::uint16_t version = 0x0303, std::uint16_t suite = 0xC02F, std::uint8_t compression = 0,
                   const Bytes& extensions = {}) {
  Bytes body = {static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)};
  // The 32 random bytes are 0x33. Tls12ScriptedServer sets server_random_ to the same value; if
  // the two differ, its signature and derived keys no longer match what the client computes from
  // this message.
  body.resize(2 + 32, 0x33);
  body.push_back(0);  // empty session id
  body.push_back(static_cast<std::uint8_t>(suite >> 8));
  body.push_back(static_cast<std::uint8_t>(suite));
  body.push_back(compression);
  // TLS 1.2 lets a ServerHello end after the compression byte, so without extensions not even a
  // zero length is written.
  if (!extensions.empty()) {
    body.push_back(static_cast<std::uint8_t>(extensions.size() >> 8));
    body.push_back(static_cast<std::uint8_t>(extensions.size()));
    body.insert(body.end(), extensions.begin(), extensions.end());
  }
  return msg(2, body);
}
// The list length 5 covers one entry: a 3-byte length and the two certificate bytes.
const Bytes kCertificate = msg(11, {0, 0, 5, 0, 0, 2, 0xaa, 0xbb});
// Curve type 3 (named curve), curve 29, a two-byte point, scheme 0x0403, then a two-byte
// signature. The flight parser takes it as it stands, since it stores these values and leaves
// judging them to later checks.
const Bytes kKeyExchange = msg(12, {3, 0, 29, 2, 0x01, 0x02, 0x04, 0x03, 0, 2, 0xee, 0xff});
const Bytes kDone = msg(14, {});

TEST(RestlsTls12, FlightOrderAndParsing) {
  struct Case {
    const char* name;
    std::vector<Bytes> messages;
    std::string error;  // empty: all accepted
  };
  // A failing case ends with the message that must be refused; those before it are valid and bring
  // the state to the right point. The short ServerHello has 37 bytes where 38 is the least
  // possible (2 + 32 + 1 + 2 + 1). The cut extension claims 9 bytes and carries none. The same
  // ticket is refused before ServerHelloDone and accepted after it.
  const std::vector<Case> cases = {
      {"full flight", {server_hello(), kCertificate, msg(22, {1}), kKeyExchange, msg(13, {}), kDone}, ""},
      {"ticket after done", {server_hello(), kCertificate, kKeyExchange, kDone, msg(4, {})}, ""},
      {"duplicate ServerHello", {server_hello(), server_hello()}, "restls12: duplicate ServerHello"},
      {"TLS 1.3 version", {server_hello(0x0304)}, "restls12: not a TLS 1.2 server"},
      {"compression", {server_hello(0x0303, 0xC02F, 1)}, "restls12: compression negotiated"},
      {"short ServerHello", {msg(2, Bytes(37, 3))}, "restls12: invalid ServerHello"},
      {"cut extensions", {server_hello(0x0303, 0xC02F, 0, {0, 23, 0, 9})}, "restls12: truncated"},
      {"Certificate first", {kCertificate}, "restls12: unexpected Certificate"},
      {"empty certificate list", {server_hello(), msg(11, {0, 0, 0})}, "restls12: empty certificate list"},
      {"status before Certificate", {server_hello(), msg(22, {})}, "restls12: unexpected CertificateStatus"},
      {"key exchange without Certificate", {server_hello(), kKeyExchange}, "restls12: unexpected ServerKeyExchange"},
      {"non-ECDHE", {server_hello(), kCertificate, msg(12, {1, 0, 29})}, "restls12: non-ECDHE key exchange"},
      {"CR before key exchange", {server_hello(), kCertificate, msg(13, {})}, "restls12: unexpected CR"},
      {"early done", {server_hello(), kCertificate, kDone}, "restls12: early ServerHelloDone"},
      {"ticket before done", {server_hello(), msg(4, {})}, "restls12: NST before ServerHelloDone"},
      {"unknown message", {server_hello(), msg(99, {})}, "restls12: unexpected message 99"},
  };
  Tls13Random client_random{};
  client_random.fill(0x11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tls12FlightState state;
    Bytes transcript;
    std::string error;
    for (const auto& m : c.messages) {
      auto handled = tls12_handle_flight_message(state, transcript, client_random, m);
      if (!handled) {
        error = handled.error().text();
        break;
      }
    }
    // error stays empty when all messages pass, so this also catches a bad message that was
    // accepted.
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_TRUE(state.server_hello_done);
      // The transcript must hold the accepted messages whole, headers included, because the master
      // secret or Finished hashes computed from it would otherwise differ from the server's.
      EXPECT_EQ(transcript.size(), [&] {
        std::size_t n = 0;
        for (const auto& m : c.messages) n += m.size();
        return n;
      }());
    }
  }

  // What the handshake keeps of the flight.
  Tls12FlightState state;
  Bytes transcript;
  // Two extensions: 0xff01 with a one-byte body, then 23 with an empty body. The parser has to
  // step over the first to find the one that turns on the extended master secret.
  const Bytes ems = {0xff, 0x01, 0, 1, 0, 0, 23, 0, 0};
  ASSERT_TRUE(tls12_handle_flight_message(state, transcript, client_random, server_hello(0x0303, 0xC030, 0, ems)));
  ASSERT_TRUE(tls12_handle_flight_message(state, transcript, client_random, kCertificate));
  ASSERT_TRUE(tls12_handle_flight_message(state, transcript, client_random, kKeyExchange));
  EXPECT_TRUE(state.extended_master_secret);
  EXPECT_EQ(state.suite, 0xC030);
  EXPECT_EQ(state.named_curve, 29);
  EXPECT_EQ(state.server_point, (Bytes{1, 2}));
  EXPECT_EQ(state.signature_scheme, 0x0403);
  EXPECT_EQ(state.signature, (Bytes{0xee, 0xff}));
  // The signed bytes are client random, server random and the parameters up to the end of the
  // point (03, 001d, 02, 0102). The scheme and signature that follow are left out.
  EXPECT_EQ(hex_lower(state.signed_content), hex_lower(client_random) +
                                                 std::string(64, '3') + "03001d020102");
  EXPECT_EQ(state.certificates, (std::vector<Bytes>{{0xaa, 0xbb}}));
}

TEST(RestlsTls12, ChecksAfterTheFlightInOrder) {
  Tls12FlightState state;
  // Suite and scheme are both wrong from the start, so the error returned tells which check runs
  // first. Once the suite is mended, the scheme is reported.
  state.suite = 0xC013;
  const std::string leaf = test::TlsFixtures::get().read("leaf.der");
  state.certificates = {Bytes(leaf.begin(), leaf.end())};
  state.signature_scheme = 0x0201;
  std::vector<Tls13KeyShare> shares;
  shares.push_back(*tls13_new_key_share(kGroupX25519));
  CertificatePolicy skip;
  skip.skip_cert_verify = true;
  EXPECT_EQ(tls12_check_flight(state, skip, "", shares).error().text(), "restls12: unsupported cipher 0xc013");
  state.suite = 0xC02B;
  EXPECT_EQ(tls12_check_flight(state, skip, "", shares).error().text(), "restls12: unoffered SKE scheme 0x0201");
  // The certificates are judged before the scheme.
  CertificatePolicy strict;
  // The scheme is still 0x0201, yet the error does not name it: under this policy the certificate
  // check fails before the scheme is looked at.
  EXPECT_TRUE(tls12_check_flight(state, strict, "vesk.test", shares).error().text().starts_with("tls13: "));
}

// Tls12ScriptedServer: the server end of a pipe. It answers the ClientHello
// with an ECDHE-ECDSA flight signed by the fixture leaf (suite 0xC02B, no
// extended master secret), checks the client's flight and Finished, derives
// the keys, and then sends whatever finish a case makes with its helpers.
class Tls12ScriptedServer {
 public:
  explicit Tls12ScriptedServer(common::ProxyStream& stream) : stream_(stream) { server_random_.fill(0x33); }

  // The steps depend on their order, as transcript_ grows with each message and the hashes are
  // taken from what it holds at that moment. The finish callback runs last, when the server keys
  // exist and the client Finished has been added.
  asio::awaitable<void> serve(std::function<Bytes(Tls12ScriptedServer&)> finish) {
    const Bytes hello = co_await read_record();
    const auto hello_msg = std::span(hello).subspan(5);
    // The offset 6 skips the handshake header (4) and the version (2) to reach the client random.
    std::copy_n(hello_msg.begin() + 6, 32, client_random_.begin());
    // Messages enter the transcript without their record headers, which is why the 5 bytes were
    // cut off above.
    add(hello_msg);
    const Bytes point = share_->public_key;
    Bytes params = {3, 0, 29, static_cast<std::uint8_t>(point.size())};
    params.insert(params.end(), point.begin(), point.end());
    const Bytes signed_content = concat({client_random_, server_random_, params});
    const auto key = test_signer::load_key("leaf.key");
    const Bytes sig = test_signer::sign(key.get(), 0x0403, signed_content);
    Bytes kx = params;
    kx.insert(kx.end(), {0x04, 0x03, static_cast<std::uint8_t>(sig.size() >> 8), static_cast<std::uint8_t>(sig.size())});
    kx.insert(kx.end(), sig.begin(), sig.end());
    const Bytes leaf = test_signer::fixture_der("leaf.der");
    Bytes list = {0, 0, 0, static_cast<std::uint8_t>(leaf.size() >> 16), static_cast<std::uint8_t>(leaf.size() >> 8),
                  static_cast<std::uint8_t>(leaf.size())};
    list.insert(list.end(), leaf.begin(), leaf.end());
    // The list length excludes its own three bytes. Its top byte stays 0, which is enough for a
    // certificate that fits in one record.
    list[1] = static_cast<std::uint8_t>((list.size() - 3) >> 8);
    list[2] = static_cast<std::uint8_t>(list.size() - 3);
    const Bytes flight = concat({server_hello(0x0303, 0xC02B), msg(11, list), msg(12, kx), kDone});
    add(flight);
    // All four messages travel in a single record, so the client has to split them by their
    // handshake lengths.
    co_await test::write_all(stream_, plain(22, flight));

    const Bytes key_exchange = co_await read_record();
    add(std::span(key_exchange).subspan(5));
    // The offset 10 is the record header (5), the handshake header (4) and the length byte of the
    // client's point.
    const auto pre_master = tls13_key_share_secret(*share_, std::span(key_exchange).subspan(10));
    master_ = tls12_prf(Tls12PrfHash::Sha256, pre_master->bytes(), "master secret",
                        concat({client_random_, server_random_}), 48);
    // Key expansion puts the server random first, the reverse of the master secret. Its 40 bytes
    // are client key 0-15, server key 16-31, client IV 32-35 and server IV 36-39; GCM needs no MAC
    // keys.
    const Bytes block = tls12_prf(Tls12PrfHash::Sha256, master_, "key expansion",
                                  concat({server_random_, client_random_}), 40);
    const auto b = std::span(block);
    client_keys_.emplace(tls12_record_keys(kSuite, b.first(16), b.subspan(32).first<4>()));
    server_keys_.emplace(tls12_record_keys(kSuite, b.subspan(16, 16), b.subspan(36).first<4>()));
    const Bytes change_cipher_spec = co_await read_record();
    EXPECT_EQ(change_cipher_spec, ccs());
    const Bytes finished_record = co_await read_record();
    const Bytes client_finished = *tls12_open_record(*client_keys_, finished_record);
    // The expected verify data has to be computed before the client Finished joins the transcript,
    // while the server Finished must cover it, hence the add right after.
    EXPECT_EQ(hex_lower(client_finished), hex_lower(msg(20, verify_data("client finished"))));
    add(client_finished);

    const Bytes rest = finish(*this);
    co_await test::write_all(stream_, rest);
    // The shutdown is what a client still waiting for more sees as EOF.
    co_await stream_.shutdown();
  }

  // Helpers for a case's finish.
  static Bytes ccs() { return {20, 3, 3, 0, 1, 1}; }
  static Bytes plain(std::uint8_t type, const Bytes& body) {
    Bytes r = {type, 3, 3, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    r.insert(r.end(), body.begin(), body.end());
    return r;
  }
  // Sealing uses up the next server sequence and nonce, so records must be sealed in the order in
  // which they are sent.
  Bytes sealed(std::uint8_t type, const Bytes& data) { return *tls12_seal_record(*server_keys_, type, data); }
  // The server Finished over the transcript so far.
  Bytes finished() { return msg(20, verify_data("server finished")); }
  // A NewSessionTicket, which the client adds to its transcript.
  Bytes ticket() {
    const Bytes t = msg(4, {0, 0, 0, 1, 0, 0});
    add(t);
    return t;
  }
  // The first protected record masked as a restls server does.
  Bytes masked(const Bytes& record) { return restls_unmask_record(record, key(), server_random_, true).first; }
  Bytes tagged(const Bytes& data) {
    // This is the first tagged record from the server, at counter 0 with no padding, so it carries
    // explicit nonce 1, right after the Finished at nonce 0.
    const RecordPlan plan{kRestlsOverhead12 + data.size(), data.size(), 0, false, 0};
    return restls_seal_record(RestlsKeys{key(), server_random_}, RestlsDirection::ServerToClient, plan, 0, data,
                              /*explicit_nonce=*/true, {});
  }
  static RestlsKey key() { return restls_derive_key(restls_tls12_bytes_of("pw")); }

 private:
  static constexpr Tls12Suite kSuite = Tls12Suite::EcdheEcdsaAes128GcmSha256;

  asio::awaitable<Bytes> read_record() {
    // The record is returned with its 5-byte header, which the callers strip or compare as needed.
    Bytes r = co_await test::read_exact(stream_, 5);
    const std::size_t len = (std::size_t{r[3]} << 8) | r[4];
    const Bytes body = co_await test::read_exact(stream_, len);
    r.insert(r.end(), body.begin(), body.end());
    co_return r;
  }
  void add(std::span<const std::uint8_t> m) { transcript_.insert(transcript_.end(), m.begin(), m.end()); }
  Bytes verify_data(std::string_view label) {
    return tls12_prf(Tls12PrfHash::Sha256, master_, label, tls12_transcript_hash(kSuite, transcript_), 12);
  }

  common::ProxyStream& stream_;
  std::optional<Tls13KeyShare> share_{*tls13_new_key_share(kGroupX25519)};
  Tls13Random client_random_{};
  Tls13Random server_random_{};
  Bytes transcript_;
  Bytes master_;
  std::optional<Tls12RecordKeys> client_keys_;
  std::optional<Tls12RecordKeys> server_keys_;
};

// restls_tls12_against runs the client handshake against the scripted server
// ending with `finish`.
std::expected<common::BoxedStream, common::TransportError> restls_tls12_against(
    asio::io_context& io, std::function<Bytes(Tls12ScriptedServer&)> finish) {
  auto pipe = test::make_pipe();
  auto server = std::make_shared<Tls12ScriptedServer>(*pipe.b);
  // The server refers to the stream and its coroutine to the server, so the completion handler
  // holds both until serve has ended. It also drops an exception from serve, for instance when the
  // client gives up midway.
  asio::co_spawn(io, server->serve(std::move(finish)), [server, peer = std::shared_ptr(std::move(pipe.b))](std::exception_ptr) {});
  RestlsHandshakeParams p;
  p.inner = std::move(pipe.a);
  p.server_name = "vesk.test";
  // This must equal the password behind Tls12ScriptedServer::key(), or masked and tagged records
  // will not be recognised.
  p.password = restls_tls12_bytes_of("pw");
  p.version_hint = "tls12";
  p.script = "";
  p.policy.skip_cert_verify = true;
  return test::run_awaitable(io, restls_client_handshake(std::move(p)));
}

// The server Finished comes with an all-zero explicit nonce (the first
// record under the server keys). Masked after that nonce, it proves the
// server, whose tagged records then carry explicit nonces; as sent by a
// plain TLS server it gives cover mode.
TEST(RestlsTls12, ZeroNonceFinishedMaskedOrNot) {
  for (const bool mask : {true, false}) {
    SCOPED_TRACE(mask ? "masked" : "as sent");
    asio::io_context io;
    auto got = restls_tls12_against(io, [mask](Tls12ScriptedServer& s) {
      // The Finished is sealed first in both runs and so takes nonce 0; masking is applied to the
      // finished ciphertext.
      Bytes finished = s.sealed(22, s.finished());
      EXPECT_EQ(hex_lower(std::span(finished).subspan(5, 8)), "0000000000000000");
      if (mask) finished = s.masked(finished);
      const Bytes data = mask ? s.tagged(restls_tls12_bytes_of("tagged")) : s.sealed(23, restls_tls12_bytes_of("cover"));
      return concat({Tls12ScriptedServer::ccs(), finished, data});
    });
    ASSERT_TRUE(got) << got.error().display();
    auto* conn = dynamic_cast<RestlsConnection*>(got->get());
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->authenticated(), mask);
    const Bytes read = test::run_awaitable(io, test::read_exact(**got, mask ? 6 : 5));
    EXPECT_EQ(read, restls_tls12_bytes_of(mask ? "tagged" : "cover"));
  }
}

TEST(RestlsTls12, ServerFinishStage) {
  using S = Tls12ScriptedServer;
  struct Case {
    const char* name;
    std::function<Bytes(S&)> finish;
    std::string error;  // empty: the handshake completes
  };
  const Case cases[] = {
      {"EOF", [](S&) { return Bytes{}; }, "restls12: EOF in server finish"},
      {"duplicate CCS", [](S&) { return concat({S::ccs(), S::ccs()}); }, "restls12: duplicate CCS"},
      {"data before CCS", [](S&) { return S::plain(23, {1}); }, "restls12: record before CCS"},
      {"message before CCS", [](S&) { return S::plain(22, msg(2, {})); }, "restls12: unexpected pre-CCS message 2"},
      {"ticket before CCS",
       [](S& s) {
         // The ticket must be made before finished() is called, as the client hashes it too and
         // the server Finished has to cover it.
         const Bytes ticket = s.ticket();
         return concat({S::plain(22, ticket), S::ccs(), s.sealed(22, s.finished())});
       },
       ""},
      {"oversized pre-CCS message",
       [](S&) {
         // The header announces 16,777,215 bytes, but the 64 fillers bring just 1,048,576. The
         // message can never be completed, so without a size bound the client would end in the EOF
         // error instead.
         Bytes out = S::plain(22, Bytes{4, 0xff, 0xff, 0xff});
         for (int i = 0; i < 64; ++i) {
           const Bytes filler = S::plain(22, Bytes(16384, 0));
           out.insert(out.end(), filler.begin(), filler.end());
         }
         return out;
       },
       "restls12: oversized pre-CCS message"},
      {"alert after CCS", [](S&) { return concat({S::ccs(), S::plain(21, {2, 40})}); },
       "restls12: alert in server finish"},
      {"record that does not open", [](S&) { return concat({S::ccs(), S::plain(22, Bytes(40, 7))}); },
       "restls12 open: "},
      {"unexpected message after CCS", [](S& s) { return concat({S::ccs(), s.sealed(22, msg(11, {}))}); },
       "restls12: unexpected post-CCS message 11"},
      {"wrong Finished", [](S& s) { return concat({S::ccs(), s.sealed(22, msg(20, Bytes(12, 0)))}); },
       "restls12: server Finished mismatch"},
      {"short Finished", [](S& s) { return concat({S::ccs(), s.sealed(22, msg(20, Bytes(11, 0)))}); },
       "restls12: server Finished mismatch"},
      {"renegotiation after Finished",
       [](S& s) { return concat({S::ccs(), s.sealed(22, concat({s.finished(), msg(0, {})}))}); },
       "restls: cover renegotiation unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto got = restls_tls12_against(io, c.finish);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().display();
      continue;
    }
    ASSERT_FALSE(got);
    // A substring is enough: the display text may carry more around it, and the expected "restls12
    // open: " is just the start of a message.
    EXPECT_NE(got.error().display().find(c.error), std::string::npos) << got.error().display();
  }
}

TEST(RestlsHandshake, StartChecksWriteNothing) {
  struct Case {
    const char* name;
    std::string hint;
    std::optional<std::string> script;
    std::string error;
  };
  const Case cases[] = {
      {"capital hint", "TLS13", std::nullopt, "restls: invalid version hint 'TLS13' — expected tls12 or tls13"},
      {"empty hint", "", std::nullopt, "restls: invalid version hint '' — expected tls12 or tls13"},
      {"bad script", "tls13", "100x", "restls: invalid script 100x: unexpected content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto pipe = test::make_pipe();
    RestlsHandshakeParams p;
    p.inner = std::move(pipe.a);
    p.server_name = "cover.example";
    p.version_hint = c.hint;
    p.script = c.script;
    auto got = test::run_awaitable(io, restls_client_handshake(std::move(p)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), common::TransportError::Kind::Config);
    EXPECT_EQ(got.error().text(), c.error);
    // Reading to the end of the peer shows that no bytes were sent before the refusal. The read
    // can finish because the handshake owned the other end and has let it go.
    EXPECT_TRUE(test::run_awaitable(io, test::read_to_end(*pipe.b)).empty());
  }
}

}  // namespace
}  // namespace vesk::transport
