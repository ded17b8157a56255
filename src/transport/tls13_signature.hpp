// The server's CertificateVerify in the hand-built TLS 1.3 client (restls,
// JLS): the schemes it may use and the signature check against the leaf.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "common/stream/transport_error.hpp"
#include "transport/tls13_suite.hpp"

namespace vesk::transport {

// tls13_verify_signature checks `signature` over `content` with the public
// key of `leaf_der` under `scheme`: 0x0401/0x0403, 0x0501/0x0503 and
// 0x0601/0x0603 with SHA-256, SHA-384 and SHA-512 (PKCS #1 v1.5 or ECDSA,
// as the key is; the curve is not compared with the scheme); 0x0804, 0x0805,
// 0x0806 RSA-PSS with SHA-256, SHA-384, SHA-512, MGF1 of the same digest and
// a salt of the digest's length; 0x0807 Ed25519 over the content itself.
// Errors (Tls): "tls13: unsupported CV scheme 0x<scheme>", "tls13:
// CertificateVerify mismatch", and with the library's text "tls13: bad leaf
// cert: ", "tls13: leaf pubkey: ", "tls13: CV verifier: ", "tls13: CV pad: ",
// "tls13: CV salt: ", "tls13: CV mgf1: ", "tls13: CV update: ", "tls13: CV
// verify: ".
std::expected<void, common::TransportError> tls13_verify_signature(std::uint16_t scheme,
                                                                   std::span<const std::uint8_t> signature,
                                                                   std::span<const std::uint8_t> content,
                                                                   std::span<const std::uint8_t> leaf_der);

// tls13_verify_certificate_verify checks a server CertificateVerify (RFC
// 8446 4.4.3): `scheme` must be one that TLS 1.3 allows and the ClientHello
// offered (0x0403, 0x0804, 0x0503, 0x0805, 0x0807, 0x0806; else "restls: CV
// scheme 0x<scheme> unoffered or illegal in TLS 1.3"), and the signature must
// cover 64 spaces, "TLS 1.3, server CertificateVerify", 0x00 and the suite's
// hash of `transcript` (every message before the CertificateVerify).
std::expected<void, common::TransportError> tls13_verify_certificate_verify(Tls13Suite suite, std::uint16_t scheme,
                                                                            std::span<const std::uint8_t> signature,
                                                                            std::span<const std::uint8_t> leaf_der,
                                                                            std::span<const std::uint8_t> transcript);

}  // namespace vesk::transport
