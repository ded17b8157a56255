// Client key shares of the hand-built TLS 1.3 client (restls, JLS): X25519,
// P-256 and P-384, and the (EC)DHE shared secret with the server's share.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "common/crypto/random.hpp"
#include "common/stream/transport_error.hpp"
#include "transport/tls13_suite.hpp"

struct ec_key_st;

namespace vesk::transport {

// Named groups (RFC 8446 4.2.7) of the three shares, offered in this order.
inline constexpr std::uint16_t kGroupX25519 = 29;
inline constexpr std::uint16_t kGroupSecp256r1 = 23;
inline constexpr std::uint16_t kGroupSecp384r1 = 24;

enum class Tls13KeyShareKind : std::uint8_t { X25519, P256, P384 };

namespace detail {
struct EcKeyFree {
  void operator()(ec_key_st* key) const noexcept;
};
}  // namespace detail

// Tls13KeyShare: one client key share. `public_key` is what goes on the wire:
// 32 bytes for X25519, an uncompressed point (04 || X || Y: 65 or 97 bytes)
// for P-256 and P-384. The private part is the clamped X25519 scalar or the
// library's key; both are wiped or freed when the share is destroyed.
// Move-only.
struct Tls13KeyShare {
  std::vector<std::uint8_t> public_key;
  std::array<std::uint8_t, 32> x25519_scalar{};
  std::unique_ptr<ec_key_st, detail::EcKeyFree> ec_key;
  Tls13KeyShareKind kind = Tls13KeyShareKind::X25519;
  std::uint16_t group = kGroupX25519;

  Tls13KeyShare() = default;
  Tls13KeyShare(Tls13KeyShare&&) noexcept = default;
  Tls13KeyShare& operator=(Tls13KeyShare&&) noexcept = default;
  ~Tls13KeyShare();
};

// tls13_new_key_share makes a fresh share for `group` (29, 23 or 24; any
// other group is a caller's fault: std::invalid_argument). X25519 draws its
// scalar from `random` and clamps it (RFC 7748 5); the curves use the
// library's generator. Errors (Tls), with the library's text: "tls13: ec
// group: ", "tls13: ec generate: ", "tls13: bn ctx: ", "tls13: ec pubkey: ".
std::expected<Tls13KeyShare, common::TransportError> tls13_new_key_share(
    std::uint16_t group, common::crypto::RandomSource& random = common::crypto::system_random());

// tls13_key_share_secret: the (EC)DHE shared secret of `share` and the
// server's key-exchange bytes: 32 bytes for X25519 and P-256, 48 for P-384
// (the x coordinate of the shared point). Errors (Tls): "tls13: bad X25519
// share" (not 32 bytes), "tls13: X25519 low-order" (all-zero result); for
// the curves, with the library's text: "tls13: bad EC share: ", "tls13: ec
// peer: ", "tls13: pkey: ", "tls13: derive: ", "tls13: derive peer: ",
// "tls13: bn ctx: ".
std::expected<Tls13Secret, common::TransportError> tls13_key_share_secret(const Tls13KeyShare& share,
                                                                          std::span<const std::uint8_t> server_share);

}  // namespace vesk::transport
