// How the hand-built TLS 1.3 client (restls, JLS) judges the server's
// certificates: a pin, no check at all, or the built-in roots plus extra
// roots with the expected host.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/stream/transport_error.hpp"
#include "transport/pinned_chain.hpp"

namespace vesk::transport {

// CertificatePolicy: the settings that decide what the server's certificates
// must satisfy. A pin takes precedence over `skip_cert_verify`, which takes
// precedence over the trust store.
struct CertificatePolicy {
  bool skip_cert_verify = false;
  std::optional<CertPin> cert_pin;
  std::vector<std::string> additional_roots;  // DER
};

// tls13_verify_server_certificate judges `certificates` (DER, leaf first, at
// least one) under `policy`, with `host` as the expected name (none checked
// when empty):
// - every certificate must parse ("tls13: leaf DER: ", "tls13: stack: ",
//   "tls13: chain DER: ", "tls13: chain push: ");
// - with a pin, the SHA-256 of each certificate in turn is compared with it
//   in constant time: none matches is "tls13: certificate fingerprint
//   mismatch"; the leaf matching accepts; a later certificate matching
//   becomes the sole trust anchor (partial chains allowed) and the leaf must
//   chain to it and name the host ("tls13: store: ", "tls13: pin store: ",
//   "tls13: pin host: ", "tls13: ctx: ", "tls13: pin verify: ", "tls13:
//   pinned CA did not verify the chain: <reason>");
// - otherwise `skip_cert_verify` accepts;
// - otherwise the leaf must chain to the built-in roots or
//   `additional_roots` and name the host (build_trust_store's errors,
//   "tls13: verify host: ", "tls13: ctx: ", "tls13: verify: ", "tls13:
//   certificate verification failed: <reason>").
// Library failures carry the library's text after the colon. Every error
// is Tls, except the trust store's, which are Config.
std::expected<void, common::TransportError> tls13_verify_server_certificate(
    const CertificatePolicy& policy, std::string_view host,
    std::span<const std::vector<std::uint8_t>> certificates);

// tls13_check_certificates_parse: every certificate must parse as X.509 DER,
// else "tls13: malformed certificate: <library text>" (the parse-only mode).
std::expected<void, common::TransportError> tls13_check_certificates_parse(
    std::span<const std::vector<std::uint8_t>> certificates);

}  // namespace vesk::transport
