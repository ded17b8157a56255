/*
 * Makes an ephemeral client key for one of three groups and later combines it with the server's
 * share into the (EC)DHE secret. X25519 runs on the project's own crypto helpers with a raw
 * scalar, the two NIST curves on the library's EC objects. The kind set at creation decides which
 * private field is filled and which path the secret takes, so the same share object has to live
 * from the first call to the second. Runtime failures come back as Tls errors, while an unknown
 * group throws.
 */
#include "transport/tls13_key_share.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/mem.h>
#include <openssl/nid.h>

#include "common/crypto/x25519.hpp"
#include "transport/boring_error.hpp"

namespace vesk::transport {
namespace {

using common::TransportError;

// These deleters let each early return below release whatever library objects exist by then.
struct EcGroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct EcPointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct Tls13KeySharePkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using EcKeyPtr = std::unique_ptr<EC_KEY, detail::EcKeyFree>;

// `what` carries its own ": " ending. Returning std::unexpected lets callers with different value
// types use the same helper.
std::unexpected<TransportError> tls13_key_share_library_error(std::string_view what) {
  return std::unexpected(TransportError::tls(fmt::format("{}{}", what, boring_error_text())));
}

std::expected<Tls13KeyShare, TransportError> new_x25519_share(common::crypto::RandomSource& random) {
  Tls13KeyShare share;
  share.kind = Tls13KeyShareKind::X25519;
  share.group = kGroupX25519;
  random.fill(share.x25519_scalar);
  // RFC 7748 5: clear the three low bits, clear the top bit, set bit 254.
  share.x25519_scalar[0] &= 0xF8;
  // The scalar is little-endian, so byte 31 is the top one: 0xFF becomes 0x7F and 0x00 becomes
  // 0x40. With the low bits of byte 0 cleared, the scalar is a multiple of 8, which cancels
  // small-order components of a peer's point.
  share.x25519_scalar[31] = static_cast<std::uint8_t>((share.x25519_scalar[31] & 0x3F) | 0x40);
  const auto pub = common::crypto::x25519_public_key(share.x25519_scalar);
  share.public_key.assign(pub.begin(), pub.end());
  return share;
}

// Any group other than kGroupSecp256r1 is treated as P-384 here; the switch in tls13_new_key_share
// keeps other values out.
std::expected<Tls13KeyShare, TransportError> new_ec_share(std::uint16_t group) {
  const bool p256 = group == kGroupSecp256r1;
  Tls13KeyShare share;
  share.kind = p256 ? Tls13KeyShareKind::P256 : Tls13KeyShareKind::P384;
  share.group = group;
  // The library's error queue outlives single calls, so it is emptied first to keep old entries
  // out of this operation's error text.
  ERR_clear_error();
  std::unique_ptr<EC_GROUP, EcGroupFree> curve(
      EC_GROUP_new_by_curve_name(p256 ? NID_X9_62_prime256v1 : NID_secp384r1));
  if (!curve) return tls13_key_share_library_error("tls13: ec group: ");
  EcKeyPtr key(EC_KEY_new());
  if (!key || !EC_KEY_set_group(key.get(), curve.get()) || !EC_KEY_generate_key(key.get()))
    return tls13_key_share_library_error("tls13: ec generate: ");
  std::unique_ptr<BN_CTX, BnCtxFree> bn(BN_CTX_new());
  if (!bn) return tls13_key_share_library_error("tls13: bn ctx: ");
  // Borrowed from the key, which must stay alive while the point is encoded; it is not freed here.
  const EC_POINT* point = EC_KEY_get0_public_key(key.get());
  // A null buffer only asks for the size: 1 + 2 * 32 = 65 bytes for P-256, 1 + 2 * 48 = 97 for
  // P-384.
  const std::size_t len =
      EC_POINT_point2oct(curve.get(), point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, bn.get());
  if (len == 0) return tls13_key_share_library_error("tls13: ec pubkey: ");
  share.public_key.resize(len);
  if (EC_POINT_point2oct(curve.get(), point, POINT_CONVERSION_UNCOMPRESSED, share.public_key.data(), len,
                         bn.get()) != len)
    return tls13_key_share_library_error("tls13: ec pubkey: ");
  share.ec_key = std::move(key);
  return share;
}

// Decodes the server's point on the curve of our own key, wraps both sides as EVP_PKEY and lets
// the library run ECDH. The share must hold an ec_key, so X25519 shares may not come here.
std::expected<Tls13Secret, TransportError> ec_secret(const Tls13KeyShare& share,
                                                     std::span<const std::uint8_t> server_share) {
  ERR_clear_error();
  const EC_GROUP* curve = EC_KEY_get0_group(share.ec_key.get());
  std::unique_ptr<BN_CTX, BnCtxFree> bn(BN_CTX_new());
  if (!bn) return tls13_key_share_library_error("tls13: bn ctx: ");
  std::unique_ptr<EC_POINT, EcPointFree> point(EC_POINT_new(curve));
  // Decoding fails for bytes that are not a point on this curve, so such a point never meets the
  // private key.
  if (!point || !EC_POINT_oct2point(curve, point.get(), server_share.data(), server_share.size(), bn.get()))
    return tls13_key_share_library_error("tls13: bad EC share: ");
  EcKeyPtr peer(EC_KEY_new());
  if (!peer || !EC_KEY_set_group(peer.get(), curve) || !EC_KEY_set_public_key(peer.get(), point.get()))
    return tls13_key_share_library_error("tls13: ec peer: ");
  std::unique_ptr<EVP_PKEY, Tls13KeySharePkeyFree> own_pkey(EVP_PKEY_new());
  std::unique_ptr<EVP_PKEY, Tls13KeySharePkeyFree> peer_pkey(EVP_PKEY_new());
  // The set1 calls take their own references, so the share still owns its key afterwards and can
  // stay const.
  if (!own_pkey || !peer_pkey || !EVP_PKEY_set1_EC_KEY(own_pkey.get(), share.ec_key.get()) ||
      !EVP_PKEY_set1_EC_KEY(peer_pkey.get(), peer.get()))
    return tls13_key_share_library_error("tls13: pkey: ");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own_pkey.get(), nullptr));
  if (!ctx || !EVP_PKEY_derive_init(ctx.get())) return tls13_key_share_library_error("tls13: derive: ");
  if (!EVP_PKEY_derive_set_peer(ctx.get(), peer_pkey.get())) return tls13_key_share_library_error("tls13: derive peer: ");
  std::size_t len = 0;
  // The first derive call only reports the size, which is bounded before the secret's buffer is
  // filled.
  if (!EVP_PKEY_derive(ctx.get(), nullptr, &len) || len > kTls13MaxHashLen)
    return tls13_key_share_library_error("tls13: derive: ");
  Tls13Secret secret;
  auto out = secret.fill(len);
  if (!EVP_PKEY_derive(ctx.get(), out.data(), &len)) return tls13_key_share_library_error("tls13: derive: ");
  // The derive call may update len, so the length is set again; this needs fill to leave the
  // written bytes alone.
  secret.fill(len);
  return secret;
}

}  // namespace

// Defined here because the header only forward-declares ec_key_st.
void detail::EcKeyFree::operator()(ec_key_st* key) const noexcept { EC_KEY_free(key); }

// Moving a share copies the scalar array, so a moved-from share still holds the scalar until this
// wipes it. The EC key is released by its own deleter.
Tls13KeyShare::~Tls13KeyShare() { OPENSSL_cleanse(x25519_scalar.data(), x25519_scalar.size()); }

std::expected<Tls13KeyShare, TransportError> tls13_new_key_share(std::uint16_t group,
                                                                 common::crypto::RandomSource& random) {
  switch (group) {
    case kGroupX25519: return new_x25519_share(random);
    case kGroupSecp256r1:
    case kGroupSecp384r1: return new_ec_share(group);
    default: throw std::invalid_argument("tls13_new_key_share: group not offered");
  }
}

std::expected<Tls13Secret, TransportError> tls13_key_share_secret(const Tls13KeyShare& share,
                                                                  std::span<const std::uint8_t> server_share) {
  if (share.kind != Tls13KeyShareKind::X25519) return ec_secret(share, server_share);
  // Must come before first<>() below, which is undefined on a shorter span.
  if (server_share.size() != common::crypto::kX25519KeySize)
    return std::unexpected(TransportError::tls("tls13: bad X25519 share"));
  Tls13Secret secret;
  auto out = secret.fill(common::crypto::kX25519KeySize);
  // A low-order server point gives an all-zero result whatever our scalar is, so the secret would
  // depend on nothing private; it is refused instead of returned.
  if (!common::crypto::x25519(out.first<common::crypto::kX25519KeySize>(), share.x25519_scalar,
                              server_share.first<common::crypto::kX25519KeySize>()))
    return std::unexpected(TransportError::tls("tls13: X25519 low-order"));
  return secret;
}

}  // namespace vesk::transport
