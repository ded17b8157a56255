// ServerHello parsing: each check in its order, the size boundary, the
// extensions that are refused, skipped or decided by the last copy, and the
// suite mapping.
#include "transport/tls13_server_hello.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes/byte_writer.hpp"
#include "common/bytes/hex.hpp"
#include "support/hex_bytes.hpp"

namespace vesk::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;
using common::ByteWriter;

// Describes a ServerHello as editable fields, serializes it and checks what
// tls13_parse_server_hello reads or refuses. A test starts from the default Hello, changes it
// through with(), and calls build() to get the bytes. Faults that a well-formed builder cannot
// express, such as wrong length fields, are patched into the bytes afterwards. Extensions are a
// plain ordered list, so a case can repeat, drop or reorder them. The mapping from suite codes to
// Tls13Suite is tested separately.
struct Ext {
  std::uint16_t type;
  Bytes data;
};

const Bytes kTls13ServerHelloRandom(32, 0x11);
// The fixed random that RFC 8446 assigns to HelloRetryRequest. That message shares its type with
// ServerHello, so the random is what tells them apart.
const Bytes kHrrRandom = test::from_hex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c");

// A server sends one selected version with no list length, so the data is exactly two bytes, high
// byte first.
Ext versions(std::uint16_t v) { return {43, {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}}; }
// The key is a run of one fill byte, not a real public key, since parsing only copies it. Group 29
// with 32 bytes gives 2+2+32 = 36 bytes of data.
Ext tls13_server_hello_key_share(std::uint16_t group, std::size_t len, std::uint8_t fill = 0x77) {
  ByteWriter w;
  w.put_u16(group);
  w.put_u16_prefixed([&](ByteWriter& k) { k.put_bytes(Bytes(len, fill)); });
  return {51, *w.finish()};
}

struct Hello {
  std::uint16_t legacy_version = 0x0303;
  Bytes random = kTls13ServerHelloRandom;
  Bytes session_id = Bytes(32, 0x5a);
  std::uint16_t suite = 0x1301;
  std::uint8_t compression = 0;
  // The refusal cases address these by position: supported_versions is index 0 and the key share
  // index 1. Changing the order here would make them alter the wrong extension.
  std::vector<Ext> extensions = {versions(0x0304), tls13_server_hello_key_share(29, 32)};

  // Length prefixes follow the current fields, so a changed field still gives a consistent
  // message. The defaults serialize to 122 bytes with a length field of 118. The random has no
  // prefix, so it must stay 32 bytes or the later fields shift.
  Bytes build() const {
    ByteWriter w;
    w.put_u8(2);
    w.put_u24_prefixed([&](ByteWriter& b) {
      b.put_u16(legacy_version);
      b.put_bytes(random);
      b.put_u8_prefixed([&](ByteWriter& s) { s.put_bytes(session_id); });
      b.put_u16(suite);
      b.put_u8(compression);
      b.put_u16_prefixed([&](ByteWriter& exts) {
        for (const auto& e : extensions) {
          exts.put_u16(e.type);
          exts.put_u16_prefixed([&](ByteWriter& d) { d.put_bytes(e.data); });
        }
      });
    });
    return *w.finish();
  }
};

// Each call edits its own new Hello, so no change carries over between cases.
Hello with(auto change) {
  Hello h;
  change(h);
  return h;
}

TEST(Tls13ServerHello, ParsesTheFields) {
  auto h = with([](Hello& h) {
    h.suite = 0x1302;
    // The two key shares differ in group, length and fill, so a value left over from the first one
    // would show up in the checks below.
    h.extensions = {{0, {}}, tls13_server_hello_key_share(23, 65, 0x01), {41, {1, 2}}, versions(0x0304), tls13_server_hello_key_share(24, 97, 0x02)};
  });
  auto info = tls13_parse_server_hello(h.build());
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(Bytes(info->server_random.begin(), info->server_random.end()), kTls13ServerHelloRandom);
  EXPECT_EQ(info->session_id, Bytes(32, 0x5a));
  EXPECT_EQ(info->cipher_suite, 0x1302);
  // The last key share replaces the earlier one; extensions 0 and 41 are skipped.
  EXPECT_EQ(info->key_share_group, 24);
  EXPECT_EQ(info->key_exchange, Bytes(97, 0x02));
}

TEST(Tls13ServerHello, Refusals) {
  // Exactly 42 bytes: past the size check, then short of the extensions length.
  Bytes smallest = with([](Hello& h) { h.session_id.clear(); }).build();
  // With an empty session id the fields before the extensions take 4+2+32+1+2+1 = 42 bytes, so the
  // cut falls right before the extensions length.
  smallest.resize(42);
  // 42 minus the 4-byte header, so the length field is right and cannot be the reason for the
  // refusal.
  smallest[3] = 38;
  Bytes forty_one = smallest;
  forty_one.resize(41);
  forty_one[3] = 37;
  Bytes wrong_type = Hello{}.build();
  wrong_type[0] = 1;
  Bytes long_field = Hello{}.build();
  // Claims 119 body bytes where 118 follow; trailing_cut below reaches the same error from the
  // other side, with the length kept and a byte removed.
  long_field[3] += 1;
  Bytes long_session_id = Hello{}.build();
  // Offset 38 is the session id length, after the header, version and random. It now claims 255
  // bytes where 83 remain.
  long_session_id[4 + 2 + 32] = 0xff;
  Bytes trailing_cut = Hello{}.build();
  trailing_cut.pop_back();

  struct Case {
    const char* name;
    Bytes message;
    std::string error;
  };
  // A case with two faults fixes the order of the checks: the HelloRetryRequest random is reported
  // even though the compression is bad too. The 3-byte supported_versions begins with 03 04 but is
  // still refused, so its length matters. The short key share announces 32 key bytes and carries
  // 2.
  const Case cases[] = {
      {"41 bytes", forty_one, "tls13: invalid ServerHello"},
      {"42 bytes", smallest, "tls13: truncated input"},
      {"type 1", wrong_type, "tls13: invalid ServerHello"},
      {"length field one too long", long_field, "tls13: truncated ServerHello"},
      {"message one byte short", trailing_cut, "tls13: truncated ServerHello"},
      {"legacy version 0x0304", with([](Hello& h) { h.legacy_version = 0x0304; }).build(),
       "tls13: non-TLS1.3 legacy version"},
      {"HelloRetryRequest random with a key share", with([](Hello& h) { h.random = kHrrRandom; }).build(),
       "tls13: HelloRetryRequest is not supported"},
      {"HelloRetryRequest before a bad compression",
       with([](Hello& h) {
         h.random = kHrrRandom;
         h.compression = 1;
       }).build(),
       "tls13: HelloRetryRequest is not supported"},
      {"compression 1", with([](Hello& h) { h.compression = 1; }).build(), "tls13: SH compression != 0"},
      {"session id longer than the message", long_session_id, "tls13: truncated input"},
      {"ALPN", with([](Hello& h) { h.extensions.push_back({16, {0, 3, 2, 'h', '2'}}); }).build(),
       "tls13: forbidden ServerHello extension 16"},
      {"status_request", with([](Hello& h) { h.extensions.insert(h.extensions.begin(), {5, {}}); }).build(),
       "tls13: forbidden ServerHello extension 5"},
      {"SCT", with([](Hello& h) { h.extensions.push_back({18, {}}); }).build(),
       "tls13: forbidden ServerHello extension 18"},
      {"extended master secret", with([](Hello& h) { h.extensions.push_back({23, {}}); }).build(),
       "tls13: forbidden ServerHello extension 23"},
      {"session ticket", with([](Hello& h) { h.extensions.push_back({35, {}}); }).build(),
       "tls13: forbidden ServerHello extension 35"},
      {"renegotiation_info", with([](Hello& h) { h.extensions.push_back({65281, {0}}); }).build(),
       "tls13: forbidden ServerHello extension 65281"},
      {"supported_versions 0x0303", with([](Hello& h) { h.extensions[0] = versions(0x0303); }).build(),
       "tls13: server did not negotiate TLS 1.3"},
      {"supported_versions of 3 bytes", with([](Hello& h) { h.extensions[0] = {43, {3, 4, 0}}; }).build(),
       "tls13: server did not negotiate TLS 1.3"},
      {"a later supported_versions 0x0303 wins",
       with([](Hello& h) { h.extensions.push_back(versions(0x0303)); }).build(),
       "tls13: server did not negotiate TLS 1.3"},
      {"no supported_versions", with([](Hello& h) { h.extensions.erase(h.extensions.begin()); }).build(),
       "tls13: server did not negotiate TLS 1.3"},
      {"no key share", with([](Hello& h) { h.extensions.pop_back(); }).build(),
       "tls13: missing ServerHello key_share"},
      {"key share cut short", with([](Hello& h) { h.extensions[1] = {51, {0, 29, 0, 32, 1, 2}}; }).build(),
       "tls13: truncated input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = tls13_parse_server_hello(c.message);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), common::TransportError::Kind::Tls);
    EXPECT_EQ(info.error().text(), c.error);
  }
}

TEST(Tls13ServerHello, CipherSuites) {
  EXPECT_EQ(*tls13_cipher_suite(0x1301), Tls13Suite::Aes128GcmSha256);
  EXPECT_EQ(*tls13_cipher_suite(0x1302), Tls13Suite::Aes256GcmSha384);
  EXPECT_EQ(*tls13_cipher_suite(0x1303), Tls13Suite::Chacha20Poly1305Sha256);
  // Codes outside the three supported ones, among them 0xc02b, a TLS 1.2 suite.
  for (const std::uint16_t code : {0x1304, 0x00ff, 0xc02b}) {
    auto r = tls13_cipher_suite(code);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("tls13: unsupported cipher suite 0x{:04x}", code));
  }
  // The loop builds its expected text with a format string; this literal pins the zero padding to
  // four digits independently.
  EXPECT_EQ(tls13_cipher_suite(0x00ff).error().text(), "tls13: unsupported cipher suite 0x00ff");
}

}  // namespace
}  // namespace vesk::transport
