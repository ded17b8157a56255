// The TLS 1.3 key schedule of RFC 8446 7.1 without pre-shared keys, shared by
// the hand-built TLS 1.3 clients (restls, JLS, REALITY): digests, HMAC,
// HKDF-Expand-Label, Derive-Secret, the handshake secrets and the Finished
// verify data. Plain functions over byte spans; no I/O, no failure modes
// (every input length is accepted, every label is ours).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "transport/tls13_record.hpp"
#include "transport/tls13_suite.hpp"

namespace vesk::transport {

// tls13_hash: SHA-256 or SHA-384 (by suite) of `data`.
Tls13Secret tls13_hash(Tls13Suite suite, std::span<const std::uint8_t> data);

// tls13_hmac: HMAC with the suite's hash. With key = salt and message =
// input keying material it is HKDF-Extract.
Tls13Secret tls13_hmac(Tls13Suite suite, std::span<const std::uint8_t> key,
                       std::span<const std::uint8_t> message);

// tls13_hkdf_expand_label_into fills `out` with HKDF-Expand-Label(secret,
// label, context, out.size()) (RFC 8446 7.1): HKDF-Expand (RFC 5869) with
// the info = length (16-bit), 6 + label length (8-bit), "tls13 ", label,
// context length (8-bit), context. Labels are at most 249 bytes and
// contexts at most 255 (std::length_error otherwise: a caller's fault).
void tls13_hkdf_expand_label_into(Tls13Suite suite, std::span<const std::uint8_t> secret,
                                  std::string_view label, std::span<const std::uint8_t> context,
                                  std::span<std::uint8_t> out);

// tls13_hkdf_expand_label: as above, returning `length` bytes.
std::vector<std::uint8_t> tls13_hkdf_expand_label(Tls13Suite suite, std::span<const std::uint8_t> secret,
                                                  std::string_view label,
                                                  std::span<const std::uint8_t> context, std::size_t length);

// tls13_derive_secret: Derive-Secret = HKDF-Expand-Label(secret, label,
// context, Hash.length). The caller passes the transcript hash (or the hash
// of the empty string) as `context`, not the messages.
Tls13Secret tls13_derive_secret(Tls13Suite suite, std::span<const std::uint8_t> secret,
                                std::string_view label, std::span<const std::uint8_t> context);

// Tls13HandshakeSecrets: what the key schedule yields once the ServerHello is
// in: both directions' handshake keys, their traffic secrets (for the
// Finished messages) and the master secret (for the application secrets).
struct Tls13HandshakeSecrets {
  Tls13TrafficKeys client_handshake_keys;
  Tls13TrafficKeys server_handshake_keys;
  Tls13Secret client_handshake_traffic_secret;
  Tls13Secret server_handshake_traffic_secret;
  Tls13Secret master_secret;
};

// tls13_derive_handshake_secrets runs the key schedule from the (EC)DHE
// `shared_secret` and the `transcript` (the ClientHello and ServerHello
// handshake messages, headers included, without record headers):
//   early secret  = HKDF-Extract(salt 0, IKM 0)
//   handshake     = HKDF-Extract(Derive-Secret(early, "derived", H("")), shared)
//   c/s hs traffic = Derive-Secret(handshake, "c hs traffic" / "s hs traffic", H(transcript))
//   master        = HKDF-Extract(Derive-Secret(handshake, "derived", H("")), 0)
// The application traffic secrets are Derive-Secret(master, "c ap traffic" /
// "s ap traffic", H(transcript through the server Finished)), which the
// handshakes compute with tls13_derive_secret.
Tls13HandshakeSecrets tls13_derive_handshake_secrets(Tls13Suite suite,
                                                     std::span<const std::uint8_t> shared_secret,
                                                     std::span<const std::uint8_t> transcript);

// reality_finished_verify_data: the Finished verify data of RFC 8446 4.4.4,
// HMAC(HKDF-Expand-Label(traffic secret, "finished", "", Hash.length),
// H(transcript)), for the side whose handshake traffic secret is given. The
// transcript is every handshake message before that Finished. Check a
// received value with a constant-time comparison (CRYPTO_memcmp).
Tls13Secret reality_finished_verify_data(Tls13Suite suite, std::span<const std::uint8_t> traffic_secret,
                                         std::span<const std::uint8_t> transcript);

}  // namespace vesk::transport
