// A test-only REALITY server, written from the protocol description on the
// project's TLS 1.3 pieces (key schedule, record protection): it opens the
// client's sealed session id, answers with a TLS 1.3 flight whose leaf is an
// Ed25519 certificate signed with HMAC-SHA512 under the authentication key,
// checks the client Finished, and then echoes application data. Lines
// starting with "!" are commands: "!tickets <n>" (NewSessionTickets),
// "!keyupdate" (a KeyUpdate asking for the client's), "!close"
// (close_notify), "!alert" (a fatal alert [2, 40]) and "!truncate" (a cut
// record, then the end of the stream). Self-consistency only: no REALITY
// server exists as a Debian package. Header-only, for the binaries that
// link the transport module.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <openssl/digest.h>
#include <openssl/hmac.h>

#include "common/bytes/byte_reader.hpp"
#include "common/bytes/byte_writer.hpp"
#include "common/crypto/aead.hpp"
#include "common/crypto/random.hpp"
#include "common/crypto/x25519.hpp"
#include "common/io_error.hpp"
#include "common/stream/stream_io.hpp"
#include "transport/reality_hello.hpp"
#include "transport/tls13_key_schedule.hpp"
#include "transport/tls13_plaintext_reader.hpp"
#include "transport/tls13_record.hpp"

namespace vesk::test {

using RealityBytes = std::vector<std::uint8_t>;

// The server's static key pair and the short ids it accepts.
struct RealityServerKeys {
  transport::RealityKey private_key{};
  transport::RealityKey public_key{};
  std::vector<std::array<std::uint8_t, 8>> short_ids;

  static RealityServerKeys make(std::uint8_t fill = 0x42) {
    RealityServerKeys k;
    k.private_key.fill(fill);
    k.public_key = common::crypto::x25519_public_key(k.private_key);
    k.short_ids.push_back({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
    return k;
  }
};

// der_tlv: one DER element (short or long length form).
inline RealityBytes der_tlv(std::uint8_t tag, const RealityBytes& content) {
  RealityBytes out = {tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline RealityBytes der_cat(std::initializer_list<RealityBytes> parts) {
  RealityBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// reality_test_leaf: an X.509 certificate with the Ed25519 key
// `public_key` whose signatureValue is `signature` (the REALITY server's
// HMAC-SHA512 of the key, unless a test wants otherwise).
inline RealityBytes reality_test_leaf(std::span<const std::uint8_t, 32> public_key,
                                      std::span<const std::uint8_t> signature, bool explicit_version = true) {
  const RealityBytes ed25519 = der_tlv(0x30, der_tlv(0x06, {0x2b, 0x65, 0x70}));
  const RealityBytes name = der_tlv(0x30, der_tlv(0x31, der_tlv(0x30, der_cat({der_tlv(0x06, {0x55, 0x04, 0x03}),
                                                                                 der_tlv(0x0c, {'v', 'e', 's', 'k'})}))));
  const RealityBytes validity = der_tlv(0x30, der_cat({der_tlv(0x17, RealityBytes{'2', '6', '0', '1', '0', '1', '0', '0',
                                                                                   '0', '0', '0', '0', 'Z'}),
                                                       der_tlv(0x17, RealityBytes{'3', '6', '0', '1', '0', '1', '0', '0',
                                                                                   '0', '0', '0', '0', 'Z'})}));
  RealityBytes key_bits = {0};
  key_bits.insert(key_bits.end(), public_key.begin(), public_key.end());
  const RealityBytes spki = der_tlv(0x30, der_cat({ed25519, der_tlv(0x03, key_bits)}));
  RealityBytes tbs_content;
  if (explicit_version) tbs_content = der_tlv(0xa0, der_tlv(0x02, {0x02}));
  tbs_content = der_cat({tbs_content, der_tlv(0x02, {0x01}), ed25519, name, validity, name, spki});
  RealityBytes sig_bits = {0};
  sig_bits.insert(sig_bits.end(), signature.begin(), signature.end());
  return der_tlv(0x30, der_cat({der_tlv(0x30, tbs_content), ed25519, der_tlv(0x03, sig_bits)}));
}

// reality_hmac_leaf: the leaf a REALITY server presents under `auth_key`.
inline RealityBytes reality_hmac_leaf(std::span<const std::uint8_t> auth_key) {
  std::array<std::uint8_t, 32> public_key;
  public_key.fill(0x7e);
  std::uint8_t mac[64];
  unsigned mac_len = 0;
  HMAC(EVP_sha512(), auth_key.data(), auth_key.size(), public_key.data(), public_key.size(), mac, &mac_len);
  return reality_test_leaf(public_key, std::span<const std::uint8_t>(mac, 64));
}

inline RealityBytes handshake_message(std::uint8_t type, const RealityBytes& body) {
  RealityBytes m = {type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
                    static_cast<std::uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

inline RealityBytes plain_record(std::uint8_t type, const RealityBytes& body) {
  RealityBytes r = {type, 3, 3, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// RealityServerPlan: how the server answers; the hooks bend it for the
// refusal tests.
struct RealityServerPlan {
  transport::Tls13Suite suite = transport::Tls13Suite::Aes128GcmSha256;
  // The leaf presented, from the authentication key (default: HMAC-signed Ed25519).
  std::function<RealityBytes(std::span<const std::uint8_t> auth_key)> leaf;
  // Edits the ServerHello message before it is sent and hashed.
  std::function<void(RealityBytes& server_hello)> edit_server_hello;
  // Turns the ServerHello message into the bytes sent (default: one record).
  std::function<RealityBytes(const RealityBytes& server_hello)> server_hello_records;
  // Cuts the flight's plaintext (EncryptedExtensions to Finished, or the
  // message list) into record plaintexts (default: one record).
  std::function<std::vector<RealityBytes>(const std::vector<RealityBytes>& messages)> flight_records;
  // A ChangeCipherSpec before the ServerHello and before each flight record.
  bool change_cipher_spec = false;
  // Sends a Finished that does not verify.
  bool bad_finished = false;
  // Stops after the flight (never reads the client Finished).
  bool stop_after_flight = false;
};

// What a server saw and keeps after its handshake.
struct RealityServerSession {
  common::BoxedStream stream;
  transport::RealityRecordKeys read_keys;   // client application traffic
  transport::RealityRecordKeys write_keys;  // server application traffic
  std::uint32_t client_time = 0;
  std::array<std::uint8_t, 8> short_id{};
};

using RealityAccepted = std::expected<RealityServerSession, std::string>;

namespace reality_detail {

inline std::span<const std::uint8_t, transport::kTls13RecordHeaderLen> header_of(const RealityBytes& r) {
  return std::span<const std::uint8_t, transport::kTls13RecordHeaderLen>(r.data(), transport::kTls13RecordHeaderLen);
}

// next_record: the next record that is not a ChangeCipherSpec.
inline boost::asio::awaitable<std::optional<RealityBytes>> next_record(common::ProxyStream& s) {
  for (;;) {
    auto record = co_await transport::reality_read_record(s);
    if (!record || !*record) co_return std::nullopt;
    if ((**record)[0] == transport::kTlsChangeCipherSpec) continue;
    co_return std::move(**record);
  }
}

}  // namespace reality_detail

// reality_accept runs the server side of the handshake over `stream`.
inline boost::asio::awaitable<RealityAccepted> reality_accept(common::BoxedStream stream, RealityServerKeys keys,
                                                              RealityServerPlan plan = {}) {
  using namespace transport;
  namespace d = reality_detail;
  auto first = co_await d::next_record(*stream);
  if (!first || (*first)[0] != kTlsHandshake) co_return std::unexpected("no ClientHello record");
  const RealityBytes hello(first->begin() + kTls13RecordHeaderLen, first->end());
  // ClientHello: random, session id, and the X25519 key share.
  common::ByteReader r(hello), body, session_id, suites, compression, extensions;
  std::uint8_t type = 0;
  std::uint16_t version = 0;
  std::span<const std::uint8_t> random;
  if (!r.read_u8(type) || !r.read_u24_prefixed(body) || !body.read_u16(version) || !body.read_bytes(32, random) ||
      !body.read_u8_prefixed(session_id) || !body.read_u16_prefixed(suites) || !body.read_u8_prefixed(compression) ||
      !body.read_u16_prefixed(extensions) || session_id.remaining() != 32)
    co_return std::unexpected("malformed ClientHello");
  std::optional<RealityKey> client_share;
  while (!extensions.empty()) {
    std::uint16_t ext = 0;
    common::ByteReader data;
    if (!extensions.read_u16(ext) || !extensions.read_u16_prefixed(data)) co_return std::unexpected("bad extension");
    if (ext != 51) continue;
    common::ByteReader list;
    if (!data.read_u16_prefixed(list)) co_return std::unexpected("bad key_share");
    while (!list.empty()) {
      std::uint16_t group = 0;
      common::ByteReader key;
      if (!list.read_u16(group) || !list.read_u16_prefixed(key)) co_return std::unexpected("bad key_share entry");
      if (group == 0x1d && key.remaining() == 32) {
        client_share.emplace();
        std::copy(key.rest().begin(), key.rest().end(), client_share->begin());
      }
    }
  }
  if (!client_share) co_return std::unexpected("no X25519 share");

  // The session id: AES-256-GCM under the authentication key.
  RealityKey shared{};
  if (!common::crypto::x25519(shared, keys.private_key, *client_share)) co_return std::unexpected("low-order share");
  const auto random32 = std::span<const std::uint8_t, 32>(random.data(), 32);
  const RealityKey auth_key = reality_auth_key(shared, random32);
  RealityBytes aad = hello;
  RealityBytes sealed(aad.begin() + kRealitySessionIdOffset, aad.begin() + kRealitySessionIdOffset + 32);
  std::fill_n(aad.begin() + kRealitySessionIdOffset, 32, 0);
  auto aead = common::crypto::Aead::create(common::crypto::AeadKind::Aes256Gcm, auth_key);
  if (!aead->open(random32.subspan<20, 12>(), aad, sealed)) co_return std::unexpected("session id does not open");
  RealityServerSession session{nullptr, reality_traffic_keys(plan.suite, RealityBytes(32)),
                               reality_traffic_keys(plan.suite, RealityBytes(32))};
  std::copy_n(sealed.begin() + 8, 8, session.short_id.begin());
  session.client_time = (std::uint32_t{sealed[4]} << 24) | (std::uint32_t{sealed[5]} << 16) |
                        (std::uint32_t{sealed[6]} << 8) | sealed[7];
  if (sealed[0] != 1 || sealed[1] != 8 || sealed[2] != 1 ||
      std::find(keys.short_ids.begin(), keys.short_ids.end(), session.short_id) == keys.short_ids.end())
    co_return std::unexpected("unknown short id");

  // ServerHello: the echo, the suite and our X25519 share.
  const auto ephemeral = common::crypto::x25519_keypair(common::crypto::system_random());
  common::ByteWriter sh;
  sh.put_u8(2);
  sh.put_u24_prefixed([&](common::ByteWriter& b) {
    b.put_u16(0x0303);
    RealityBytes server_random(32);
    common::crypto::system_random().fill(server_random);
    b.put_bytes(server_random);
    b.put_u8_prefixed([&](common::ByteWriter& s) { s.put_bytes(session_id.rest()); });
    b.put_u16(static_cast<std::uint16_t>(plan.suite));
    b.put_u8(0);
    b.put_u16_prefixed([&](common::ByteWriter& e) {
      e.put_u16(43);
      e.put_u16_prefixed([](common::ByteWriter& v) { v.put_u16(0x0304); });
      e.put_u16(51);
      e.put_u16_prefixed([&](common::ByteWriter& k) {
        k.put_u16(0x1d);
        k.put_u16_prefixed([&](common::ByteWriter& key) { key.put_bytes(ephemeral.public_key); });
      });
    });
  });
  RealityBytes server_hello = *sh.finish();
  if (plan.edit_server_hello) plan.edit_server_hello(server_hello);
  RealityBytes out;
  if (plan.change_cipher_spec) out = {20, 3, 3, 0, 1, 1};
  const RealityBytes sh_bytes =
      plan.server_hello_records ? plan.server_hello_records(server_hello) : plain_record(kTlsHandshake, server_hello);
  out.insert(out.end(), sh_bytes.begin(), sh_bytes.end());

  RealityBytes transcript = hello;
  transcript.insert(transcript.end(), server_hello.begin(), server_hello.end());
  RealityKey ecdhe{};
  if (!common::crypto::x25519(ecdhe, ephemeral.private_key, *client_share)) co_return std::unexpected("ecdhe");
  const auto secrets = tls13_derive_handshake_secrets(plan.suite, ecdhe, transcript);
  auto server_hs = reality_traffic_keys(plan.suite, secrets.server_handshake_traffic_secret.bytes());

  // The flight: EncryptedExtensions, Certificate, CertificateVerify, Finished.
  const RealityBytes leaf = plan.leaf ? plan.leaf(auth_key) : reality_hmac_leaf(auth_key);
  std::vector<RealityBytes> messages;
  messages.push_back(handshake_message(8, {0, 0}));
  RealityBytes cert_body = {0};
  const RealityBytes entry = der_cat({{static_cast<std::uint8_t>(leaf.size() >> 16),
                                       static_cast<std::uint8_t>(leaf.size() >> 8),
                                       static_cast<std::uint8_t>(leaf.size())},
                                      leaf,
                                      {0, 0}});
  cert_body.insert(cert_body.end(), {static_cast<std::uint8_t>(entry.size() >> 16),
                                     static_cast<std::uint8_t>(entry.size() >> 8),
                                     static_cast<std::uint8_t>(entry.size())});
  cert_body.insert(cert_body.end(), entry.begin(), entry.end());
  messages.push_back(handshake_message(11, cert_body));
  RealityBytes cv = {0x08, 0x07, 0, 64};
  cv.resize(4 + 64, 0x11);
  messages.push_back(handshake_message(15, cv));
  for (const auto& m : messages) transcript.insert(transcript.end(), m.begin(), m.end());
  auto verify = reality_finished_verify_data(plan.suite, secrets.server_handshake_traffic_secret.bytes(), transcript);
  RealityBytes finished_body(verify.bytes().begin(), verify.bytes().end());
  if (plan.bad_finished) finished_body[0] ^= 1;
  messages.push_back(handshake_message(20, finished_body));
  transcript.insert(transcript.end(), messages.back().begin(), messages.back().end());
  std::vector<RealityBytes> records;
  if (plan.flight_records) {
    records = plan.flight_records(messages);
  } else {
    records.push_back(der_cat({messages[0], messages[1], messages[2], messages[3]}));
  }
  for (const auto& plaintext : records) {
    if (plan.change_cipher_spec) out.insert(out.end(), {20, 3, 3, 0, 1, 1});
    const auto record = *reality_seal_record(server_hs, kTlsHandshake, plaintext);
    out.insert(out.end(), record.begin(), record.end());
  }
  co_await common::write_all(*stream, boost::asio::buffer(out));
  co_await stream->flush();
  if (plan.stop_after_flight) co_return std::unexpected("stopped after the flight");

  // The client Finished, under the client handshake keys.
  auto client_hs = reality_traffic_keys(plan.suite, secrets.client_handshake_traffic_secret.bytes());
  auto fin = co_await d::next_record(*stream);
  if (!fin) co_return std::unexpected("no client Finished");
  auto opened = reality_open_record(client_hs, d::header_of(*fin), std::span(*fin).subspan(kTls13RecordHeaderLen));
  if (!opened || opened->content_type != kTlsHandshake) co_return std::unexpected("client Finished does not open");
  const auto want = reality_finished_verify_data(plan.suite, secrets.client_handshake_traffic_secret.bytes(), transcript);
  const RealityBytes got(opened->data.begin(), opened->data.end());
  if (got != handshake_message(20, RealityBytes(want.bytes().begin(), want.bytes().end())))
    co_return std::unexpected("client Finished does not verify");

  const auto th = tls13_hash(plan.suite, transcript);
  const auto c_ap = tls13_derive_secret(plan.suite, secrets.master_secret.bytes(), "c ap traffic", th.bytes());
  const auto s_ap = tls13_derive_secret(plan.suite, secrets.master_secret.bytes(), "s ap traffic", th.bytes());
  session.stream = std::move(stream);
  session.read_keys = reality_traffic_keys(plan.suite, c_ap.bytes());
  session.write_keys = reality_traffic_keys(plan.suite, s_ap.bytes());
  co_return std::move(session);
}

// reality_serve_echo echoes what the client sends, runs its commands, and
// returns at the client's end of stream (after shutting down its own side),
// its alert, or a failure.
inline boost::asio::awaitable<void> reality_serve_echo(RealityServerSession s) {
  using namespace transport;
  // Takes the bytes by value: callers pass temporaries.
  auto send = [&s](std::uint8_t type, RealityBytes data) -> boost::asio::awaitable<void> {
    std::size_t at = 0;
    do {
      const std::size_t n = std::min<std::size_t>(data.size() - at, 16384);
      const auto record = *reality_seal_record(s.write_keys, type, std::span(data).subspan(at, n));
      co_await common::write_all(*s.stream, boost::asio::buffer(record));
      at += n;
    } while (at < data.size());
  };
  try {
    for (;;) {
      auto record = co_await reality_detail::next_record(*s.stream);
      if (!record) break;
      auto opened =
          reality_open_record(s.read_keys, reality_detail::header_of(*record), std::span(*record).subspan(kTls13RecordHeaderLen));
      if (!opened) co_return;
      if (opened->content_type == kTlsAlert) co_return;
      if (opened->content_type == kTlsHandshake) {
        // The client's KeyUpdate answer.
        if (opened->data.size() == 5 && opened->data[0] == 24) reality_update_traffic_keys(s.read_keys);
        continue;
      }
      if (opened->content_type != kTlsApplicationData) continue;
      const std::string_view text(reinterpret_cast<const char*>(opened->data.data()), opened->data.size());
      if (text.starts_with("!tickets ")) {
        int n = 0;
        std::from_chars(text.data() + 9, text.data() + text.size(), n);
        for (int i = 0; i < n; ++i) {
          auto op = send(kTlsHandshake, handshake_message(4, RealityBytes(60, static_cast<std::uint8_t>(i))));
          co_await std::move(op);
        }
      } else if (text == "!keyupdate") {
        auto op = send(kTlsHandshake, handshake_message(24, {1}));
        co_await std::move(op);
        reality_update_traffic_keys(s.write_keys);
      } else if (text == "!close") {
        auto op = send(kTlsAlert, {1, 0});
        co_await std::move(op);
        co_await s.stream->shutdown();
      } else if (text == "!alert") {
        auto op = send(kTlsAlert, {2, 40});
        co_await std::move(op);
        co_await s.stream->shutdown();
      } else if (text == "!truncate") {
        const RealityBytes cut = {23, 3, 3, 0, 100, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        co_await common::write_all(*s.stream, boost::asio::buffer(cut));
        co_await s.stream->shutdown();
      } else {
        RealityBytes echo(opened->data.begin(), opened->data.end());
        auto op = send(kTlsApplicationData, echo);
        co_await std::move(op);
      }
    }
    co_await s.stream->shutdown();
  } catch (const common::IoError&) {
  }
}

}  // namespace vesk::test
