/*
 * Turns a TlsConfig into a shared TlsLayer and runs client connections through it. build_tls_layer
 * normalizes the server name and picks the REALITY or the BoringSSL path, and each path refuses
 * unusable settings before a layer exists. A BoringSSL layer creates its connector on first use in
 * get_boring_connector and keeps the outcome, success or failure. TlsLayer::connect passes the
 * layer and the stream to a coroutine that owns both and dispatches on the backend.
 */
#include "transport/tls_layer.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "transport/boring_connector.hpp"
#include "transport/reality_connect.hpp"

namespace vesk::transport {
namespace {

using common::TransportError;
namespace log = common::log;

constexpr const char* kTlsTarget = "vesk_transport::tls";
constexpr const char* kRealityTarget = "vesk_transport::reality_tls";
constexpr const char* kRealityHelloTarget = "vesk_transport::reality_hello";
// RFC 7301 §3.1: a protocol id is 1 to 255 bytes.
constexpr std::size_t kMaxAlpnIdLen = 255;
// The ECHConfigList travels behind a u16 length.
constexpr std::size_t kMaxEchListLen = 65535;
// A server name fits a DNS name and one length byte.
constexpr std::size_t kMaxVerifyNameLen = 255;

std::string sni_field(const std::optional<std::string>& sni) { return sni ? *sni : "None"; }

std::expected<TlsLayerPtr, TransportError> build_library(TlsConfig config) {
  if (config.skip_cert_verify)
    VESK_LOG_FIELDS(log::Level::Warn, kTlsTarget,
                    "skip-cert-verify=true: TLS certificate verification is disabled; the connection "
                    "is NOT authenticated against a trusted CA",
                    {"sni", sni_field(config.sni)});
  if (!config.sni)
    return std::unexpected(TransportError::config(
        "TlsLayer requires sni to be Some; None is reserved for non-TLS paths."));
  // An empty list is fine and offers no ALPN; only an empty id inside the list is refused.
  for (const auto& id : config.alpn) {
    if (id.empty() || id.size() > kMaxAlpnIdLen)
      return std::unexpected(TransportError::config(fmt::format(
          "alpn: protocol id {} must be 1–255 bytes (RFC 7301 §3.1)", common::debug_quoted(id))));
  }
  if (config.ech && config.ech->size() > kMaxEchListLen)
    return std::unexpected(TransportError::config(
        fmt::format("ech: ECHConfigList {} bytes exceeds the u16 wire bound", config.ech->size())));
  if (config.verify_name) {
    const std::string& name = *config.verify_name;
    // A NUL would cut the name short wherever it is handled as a C string.
    if (name.empty() || name.size() > kMaxVerifyNameLen || name.find('\0') != std::string::npos)
      return std::unexpected(TransportError::config(
          fmt::format("verify_name {} must be 1–255 bytes without NUL", common::debug_quoted(name))));
  }
  // An unset bound compares unequal to every version, so this fires only when both bounds are set.
  if (config.min_version == TlsVersion::Tls13 && config.max_version == TlsVersion::Tls12)
    return std::unexpected(
        TransportError::config("min_version TLS 1.3 conflicts with max_version TLS 1.2"));
  if (config.ech && config.max_version == TlsVersion::Tls12)
    return std::unexpected(
        TransportError::config("ech requires TLS 1.3 but max_version caps at TLS 1.2"));
  // Material the configuration supplied is validated now, so that bad PEM,
  // certificates and group names surface when the configuration loads.
  if (!config.additional_roots.empty() || config.client_cert || config.curves) {
    // The connector built here is discarded and only its error matters; the layer makes its own on
    // first use. Configurations without such material skip this cost.
    auto built = build_boring_connector(config);
    if (!built) return std::unexpected(std::move(built.error()));
  }
  // Logged before the return because config is moved from there. Dereferencing sni relies on the
  // check above.
  VESK_LOG_FIELDS(log::Level::Debug, kTlsTarget, "TLS: BoringSSL backend (lazy init)",
                  {"fingerprint", config.fingerprint.value_or("None")},
                  {"ech", config.ech ? "true" : "false"}, {"sni", *config.sni});
  return std::make_shared<const TlsLayer>(std::move(config));
}

RealityHelloProfile choose_reality_profile(const std::optional<std::string>& fingerprint) {
  if (!fingerprint) return RealityHelloProfile::Chrome;
  // The draw happens while the layer is built, so all connections of one layer share the drawn
  // profile.
  if (*fingerprint == "random") return random_reality_profile(random_profile_byte());
  if (auto p = reality_profile_for_name(*fingerprint)) return *p;
  // An unknown name is not an error: it is logged and falls back to the same profile as an absent
  // setting.
  VESK_WARN(kRealityHelloTarget,
            "client-fingerprint=\"{}\" has no TLS 1.3 profile for Reality TLS; using \"chrome\"",
            *fingerprint);
  return RealityHelloProfile::Chrome;
}

// The caller must have made sure that config.reality is set, as it is dereferenced without a
// check. A missing sni, ech and a client certificate are errors, while skip_cert_verify,
// verify_name and cert_pin only cause warnings and are not copied into the layer.
std::expected<TlsLayerPtr, TransportError> build_reality(const TlsConfig& config) {
  if (!config.sni)
    return std::unexpected(TransportError::config(
        "Reality TLS requires sni to be Some; set `servername` or `server`."));
  if (config.ech)
    return std::unexpected(
        TransportError::config("reality-opts cannot be combined with ech-opts on the same TLS layer"));
  if (config.client_cert)
    return std::unexpected(TransportError::config("Reality TLS client certificates are not supported"));
  if (config.skip_cert_verify)
    VESK_WARN(kRealityTarget,
              "skip-cert-verify=true is ignored for Reality TLS; Reality HMAC authentication is "
              "still required");
  if (config.verify_name)
    VESK_WARN(kRealityTarget,
              "verify_name is ignored for Reality TLS; the server name comes from reality-opts");
  if (config.cert_pin)
    VESK_WARN(kRealityTarget, "cert_pin is ignored for Reality TLS; the Reality handshake owns authentication");
  return std::make_shared<const TlsLayer>(RealityTlsLayer{
      *config.sni, config.alpn, *config.reality, choose_reality_profile(config.fingerprint)});
}

}  // namespace

TlsLayer::TlsLayer(TlsConfig config) : backend_(std::in_place_type<Library>, std::move(config)) {}
TlsLayer::TlsLayer(RealityTlsLayer reality) : backend_(std::move(reality)) {}
TlsLayer::~TlsLayer() = default;

std::expected<std::shared_ptr<BoringConnector>, TransportError> get_boring_connector(const TlsLayer& layer) {
  auto* lib = std::get_if<TlsLayer::Library>(&layer.backend_);
  if (lib == nullptr)
    return std::unexpected(TransportError::config("boring TLS init: the layer has the REALITY backend"));
  // Concurrent first callers wait here for a single initialization. A returned error is stored and
  // never retried, so each later call reports the same text. If the initialization throws instead,
  // call_once stays open and the next call tries again.
  std::call_once(*lib->once, [lib] {
    auto made = init_boring_connector(lib->config);
    if (made)
      lib->connector = std::move(*made);
    else
      lib->failure = made.error().display();
  });
  // A null connector is the sign of failure. The error becomes a config error whatever kind the
  // initialization returned.
  if (!lib->connector) return std::unexpected(TransportError::config(fmt::format("boring TLS init: {}", lib->failure)));
  return lib->connector;
}

namespace {

// connect_held: the connect operation, owning its layer for its whole run.
boost::asio::awaitable<std::expected<common::BoxedStream, TransportError>> connect_held(TlsLayerPtr layer,
                                                                                       common::BoxedStream inner) {
  // The backends receive the layer by reference, which stays valid across their suspensions
  // because this coroutine's frame holds the shared pointer.
  if (layer->is_reality()) co_return co_await reality_connect(*layer, std::move(inner));
  auto tls = co_await boring_connect(*layer, std::move(inner));
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  // Boxed so that both backends give the caller the same stream type.
  co_return common::BoxedStream(std::move(*tls));
}

}  // namespace

boost::asio::awaitable<std::expected<common::BoxedStream, TransportError>> TlsLayer::connect(
    common::BoxedStream inner) const {
  // This function is not itself a coroutine, so the shared pointer is taken at the call and not at
  // the first resume; the caller may drop its own pointer before awaiting. The layer must already
  // be owned by a shared_ptr, or shared_from_this throws std::bad_weak_ptr.
  return connect_held(shared_from_this(), std::move(inner));
}

std::expected<TlsLayerPtr, TransportError> build_tls_layer(const TlsConfig& config) {
  // Working on a copy leaves the caller's config untouched. The name is normalized before the
  // branch, so both backends see "::1" for "[::1]".
  TlsConfig copy = config;
  if (copy.sni) copy.sni = normalize_server_name(*copy.sni);
  if (copy.reality) return build_reality(copy);
  return build_library(std::move(copy));
}

}  // namespace vesk::transport
