// ClientHello fixtures for the sniffer tests: a hand-built record whose
// length fields can be bent one by one, and the real first flight of a
// BoringSSL client.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "common/bytes/byte_writer.hpp"

namespace vesk::test {

// Added to one length field after it is computed; lengths that run past
// their enclosing block are what the extractor must refuse.
struct HelloBends {
  int record_len = 0;
  int handshake_len = 0;
  int session_id_len = 0;
  int extensions_len = 0;
  int sni_ext_len = 0;
  int sni_list_len = 0;
  int sni_name_len = 0;
  // A server_name entry of another type before the host_name one.
  bool other_name_type_first = false;
  // Leave the server_name extension out.
  bool no_sni = false;
};

inline void put_len16(common::ByteWriter& w, std::size_t len, int bend) {
  w.put_u16(static_cast<std::uint16_t>(static_cast<int>(len) + bend));
}

inline std::vector<std::uint8_t> bytes_of(const common::ByteWriter& w) {
  const auto v = w.view();
  return {v.begin(), v.end()};
}

// hand_client_hello: one TLS 1.3-style ClientHello record for `name`, with
// a supported_versions extension before and an ALPN extension after the
// server_name extension.
inline std::vector<std::uint8_t> hand_client_hello(std::string_view name, const HelloBends& b = {}) {
  common::ByteWriter sni;
  if (b.other_name_type_first) {
    sni.put_u8(7);
    put_len16(sni, 3, 0);
    sni.put_bytes("xyz");
  }
  sni.put_u8(0);
  put_len16(sni, name.size(), b.sni_name_len);
  sni.put_bytes(name);

  common::ByteWriter exts;
  exts.put_u16(0x002b);  // supported_versions
  put_len16(exts, 3, 0);
  exts.put_u8(2);
  exts.put_u16(0x0304);
  if (!b.no_sni) {
    exts.put_u16(0x0000);
    put_len16(exts, sni.view().size() + 2, b.sni_ext_len);
    put_len16(exts, sni.view().size(), b.sni_list_len);
    exts.put_bytes(sni.view());
  }
  exts.put_u16(0x0010);  // ALPN "h2"
  put_len16(exts, 5, 0);
  put_len16(exts, 3, 0);
  exts.put_u8(2);
  exts.put_bytes("h2");

  common::ByteWriter body;
  body.put_u16(0x0303);
  body.put_zeros(32);
  body.put_u8(static_cast<std::uint8_t>(32 + b.session_id_len));
  body.put_zeros(32);
  put_len16(body, 4, 0);
  body.put_u16(0x1301);
  body.put_u16(0x1302);
  body.put_u8(1);
  body.put_u8(0);
  put_len16(body, exts.view().size(), b.extensions_len);
  body.put_bytes(exts.view());

  common::ByteWriter hs;
  hs.put_u8(1);
  hs.put_u24(static_cast<std::uint32_t>(static_cast<int>(body.view().size()) + b.handshake_len));
  hs.put_bytes(body.view());

  common::ByteWriter rec;
  rec.put_u8(0x16);
  rec.put_u16(0x0301);
  put_len16(rec, hs.view().size(), b.record_len);
  rec.put_bytes(hs.view());
  return bytes_of(rec);
}

// boringssl_client_hello: the first flight of a BoringSSL client asking for
// `name`, with GREASE and an ECH GREASE extension, as a browser-like client
// sends it.
inline std::vector<std::uint8_t> boringssl_client_hello(const std::string& name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  SSL_CTX_set_grease_enabled(ctx, 1);
  SSL* ssl = SSL_new(ctx);
  SSL_set_enable_ech_grease(ssl, 1);
  SSL_set_tlsext_host_name(ssl, name.c_str());
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  BIO_mem_contents(wbio, &data, &len);
  std::vector<std::uint8_t> out(data, data + len);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  if (out.empty()) throw std::runtime_error("BoringSSL wrote no ClientHello");
  return out;
}

}  // namespace vesk::test
