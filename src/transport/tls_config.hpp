// TlsConfig: the one settings record of every TLS client connection (outbound
// adapters over TLS, DNS-over-TLS/HTTPS upstreams, the download client, health
// probes, TLS-based plugins). The configuration parsers fill it; build_tls_layer
// checks it and turns it into a TlsLayer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::transport {

// TlsVersion: the protocol versions a configuration may pin; the enumerator
// value is the wire value.
enum class TlsVersion : std::uint16_t { Tls12 = 0x0303, Tls13 = 0x0304 };

struct ClientCert {
  std::string cert_pem;
  // key_pem is secret: it never appears in an error text or a log line.
  std::string key_pem;
};

// RealityOptions: present in a TlsConfig, it selects the REALITY backend.
struct RealityOptions {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 8> short_id{};
  // From the "reality-opts" key "support-x25519mlkem768".
  bool support_x25519mlkem768 = false;

  friend bool operator==(const RealityOptions&, const RealityOptions&) = default;
};

struct TlsConfig {
  TlsConfig() = default;
  // The server name becomes `sni`; everything else keeps its default.
  explicit TlsConfig(std::string server_name) : sni(std::move(server_name)) {}

  // ALPN protocol ids offered, in order.
  std::vector<std::string> alpn;
  // Extra trust anchors, each one DER-encoded certificate.
  std::vector<std::string> additional_roots;
  // Sent as SNI and, without verify_name, matched against the certificate.
  // Absent only on paths that do not use TLS.
  std::optional<std::string> sni;
  // Name or IP address the certificate must match instead of sni.
  std::optional<std::string> verify_name;
  std::optional<ClientCert> client_cert;
  // Browser profile name (the "client-fingerprint" setting).
  std::optional<std::string> fingerprint;
  // Colon-separated group list replacing the profile's groups.
  std::optional<std::string> curves;
  // ECHConfigList in its wire encoding.
  std::optional<std::string> ech;
  bool skip_cert_verify = false;
  // SHA-256 of the DER encoding of one certificate of the server's chain.
  std::optional<std::array<std::uint8_t, 32>> cert_pin;
  std::optional<TlsVersion> min_version;
  std::optional<TlsVersion> max_version;
  std::optional<RealityOptions> reality;
};

// normalize_server_name strips the brackets of "[<IP address>]"; any other
// text, "[example]" and a lone "[" included, comes back unchanged.
std::string normalize_server_name(std::string_view text);

}  // namespace vesk::transport
