// The certificate-pin check: with `cert_pin` configured, it replaces the
// library's chain and name verification for the connection.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct ssl_st;

namespace vesk::transport {

using CertPin = std::array<std::uint8_t, 32>;

// verify_pinned_chain decides a handshake's peer chain (leaf first, as sent):
// accepted when the SHA-256 of the leaf's DER equals `pin`; or when the
// certificate at position k > 0 matches and the leaf verifies against a store
// holding only that certificate (positions 1..k as untrusted intermediates,
// partial chains allowed, TLS server purpose) and names `server_name` (a host
// name, or an IP address when it parses as one). No chain, no match, or a
// failed verification rejects. Call from inside the handshake's certificate
// callback.
bool verify_pinned_chain(const ssl_st* ssl, const CertPin& pin, std::string_view server_name);

// install_pinned_chain_check makes verify_pinned_chain the custom peer check
// of `ssl` (SSL_VERIFY_PEER), with `pin` and `server_name` kept on the
// connection; a reject aborts the handshake with bad_certificate (42).
// Returns false when the library could not store the data.
bool install_pinned_chain_check(ssl_st* ssl, const CertPin& pin, std::string server_name);

}  // namespace vesk::transport
