// restls_client_handshake: the client side of the restls handshake. It makes
// a real TLS 1.3 or TLS 1.2 handshake with the cover server (relayed by the
// restls server), proves the client through the session id, learns whether
// the server proved itself by masking its first protected record, and
// returns the RestlsConnection that carries the data.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/stream/proxy_stream.hpp"
#include "common/stream/transport_error.hpp"
#include "transport/tls13_certificate.hpp"

namespace vesk::transport {

struct RestlsHandshakeParams {
  common::BoxedStream inner;
  std::string server_name;
  std::vector<std::uint8_t> password;
  std::string version_hint;           // "tls12" or "tls13"
  std::optional<std::string> script;  // absent: the default script
  CertificatePolicy policy;
  std::optional<std::string> verify_name;
};

// restls_client_handshake checks the script and the version hint before any
// byte is written (Config: the script's texts, "restls: invalid version hint
// '<hint>' — expected tls12 or tls13"), then runs the handshake of that
// version. A server that does not prove itself is no error: the connection
// then runs in cover mode, as a plain TLS connection, and a warning says so.
// Errors: Tls with the handshake's texts ("tls13: ...", "restls12: ..."),
// Io for the inner stream's failures and for the leftover handshake bytes.
boost::asio::awaitable<std::expected<common::BoxedStream, common::TransportError>> restls_client_handshake(
    RestlsHandshakeParams params);

}  // namespace vesk::transport
